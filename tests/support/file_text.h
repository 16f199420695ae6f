// Whole-file reads and writes for tests.
#pragma once

#include <string>

namespace test_support {

// The bytes of the file at `path`; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// Replaces the file at `path` with `content`; false when it cannot be written.
[[nodiscard]] bool WriteFile(const std::string& path, const std::string& content);

}  // namespace test_support
