// Long host names built from 63-letter labels.
#include "long_name.h"

namespace test_support {

std::string LongName(size_t length) {
    std::string name;
    while (name.size() < length) name += std::string(63, 'n') + ".";
    name.resize(length);
    if (!name.empty() && name.back() == '.') name.back() = 'm';
    return name;
}

}  // namespace test_support
