#pragma once
// Small text helpers of the background programs.
#include <cstdint>
#include <string>
#include <string_view>

namespace utility {

// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD, as the JSON files
// show it.
std::string replace_invalid_utf8(std::string_view s);

// A size in decimal units as the log lines print it: "7 B", "23 kB", "1.5 MB".
std::string format_size(std::int64_t bytes);

}  // namespace utility
