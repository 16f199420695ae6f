// Whole-file reads through an ifstream.
#include "file_text.h"

#include <fstream>
#include <sstream>

namespace test_support {

std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace test_support
