// Whole-file reads and writes through file streams.
#include "file_text.h"

#include <fstream>
#include <sstream>

namespace test_support {

// A file that cannot be opened gives an empty buffer, so nothing is inserted and the result is
// empty, as for an empty file.
std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

bool WriteFile(const std::string& path, const std::string& content) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
    // Closing before the check makes a failed flush show in fail(), not only a failed open.
    file.close();
    return !file.fail();
}

}  // namespace test_support
