#pragma once
// The category name table of the background programs: each bit of the 64-bit category mask and the
// one name it carries. Names are compared exactly (letter case counts); bits 0, 4, 31, 39, 48 and 56
// to 63 carry no category.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace utils {

// Bit value (1 << bit) to category name; 51 entries.
const std::map<std::uint64_t, std::string>& categoryMap();

// Names of every entry whose bit is set in the mask, in ascending bit order; other bits add nothing.
std::vector<std::string> CategoryToStrings(std::uint64_t mask);

// OR of the bits whose name equals one of the names exactly; unknown names add nothing.
std::uint64_t StringsToCategory(const std::vector<std::string>& names);

// The 51 names, in ascending bit order.
std::vector<std::string> AvailableCategories();

}  // namespace utils
