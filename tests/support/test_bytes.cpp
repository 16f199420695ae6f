// Byte patterns of the client tests; see test_bytes.h.
#include "test_bytes.h"

namespace test_support {

std::vector<uint8_t> Pattern(size_t count, uint8_t seed) {
    std::vector<uint8_t> bytes(count);
    // The cast reduces seed + i modulo 256: with seed 250, byte 10 is 4.
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(seed + i);
    return bytes;
}

std::vector<uint8_t> Sentinel(size_t count) {
    static constexpr char kText[] = "DO NOT TOUCH ";
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i) {
        // sizeof kText - 1 leaves out the terminating NUL, so the 13-character text repeats with
        // no zero bytes.
        bytes[i] = static_cast<uint8_t>(kText[i % (sizeof kText - 1)]);
    }
    return bytes;
}

}  // namespace test_support
