// Long host names for tests of the server-name limits.
#pragma once

#include <cstddef>
#include <string>

namespace test_support {

// Dot-separated labels of 63 letters (the longest a label may be), cut to
// `length` characters and never ending in a dot: a valid host name up to 253
// characters, too long beyond.
std::string LongName(size_t length);

}  // namespace test_support
