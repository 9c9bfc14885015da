#pragma once
// One page element as the page adapter describes it to the hiding kernels.
#include <string>
#include <vector>

namespace flt::htm {

struct element {
    std::string tag;                   // the tag name, one byte per code unit
    std::vector<std::string> classes;  // class names, lower case
    std::vector<std::string> ids;      // ids, lower case
};

}  // namespace flt::htm
