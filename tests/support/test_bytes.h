// Byte patterns of the client tests: payloads whose bytes tell positions
// apart, and caller buffers whose every byte shows when code under test
// writes where it may not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace test_support {

// Bytes seed, seed + 1, seed + 2, ... (wrapping at 256), so that different
// payloads differ and a copy from the wrong place shows.
std::vector<uint8_t> Pattern(size_t count, uint8_t seed);

// A caller buffer that must not change where the code under test may not
// write: "DO NOT TOUCH " repeated.
std::vector<uint8_t> Sentinel(size_t count);

}  // namespace test_support
