// Whole-file reads for tests.
#pragma once

#include <string>

namespace test_support {

// The bytes of the file at `path`; empty when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace test_support
