#pragma once
// The category name table of the background programs: each bit of the 64-bit category mask and the
// one name it carries. Names are compared exactly (letter case counts); bits 0, 4, 31, 39, 48 and 56
// to 63 carry no category. Also the domain-name helpers of the category stores.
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

// The text before the first "#", or all of it.
std::string_view UncommentLine(std::string_view text);

// The text after the last "."; empty without a "." or when the name ends with one.
std::string_view ParseTopLevelDomain(std::string_view domain);

// The domain and each of its parents, most specific first, down to the last label alone: labels are
// cut at ".", trimmed of white space, and empty ones dropped.
std::vector<std::string> SplitDomainName(std::string_view domain);

// A size hint for a table read from the file: its size in bytes divided by 48; 0 when the file
// cannot be examined or is empty.
std::uint64_t EstimateLines(const std::string& path);

// The text without white space at either end.
std::string_view TrimSpace(std::string_view text);

}  // namespace utils
