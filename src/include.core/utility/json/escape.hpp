#pragma once
// The one writer of JSON string bodies. Two forms exist, each read by other programs byte for byte:
// the access log's and the background programs' files and answers.
#include <cstddef>
#include <string>
#include <string_view>

namespace utility::json {

enum class escapes : unsigned char {
    // The access log: quotation mark and backslash escaped, \b \t \n \f \r, other bytes below 32 as
    // \u00xx; a byte that is not part of valid UTF-8 becomes U+FFFD itself; everything else is copied.
    log,
    // The background programs' files: quotation mark and backslash escaped, \n \r \t, other bytes
    // below 32, "<", ">", "&", U+2028 and U+2029 as \u escapes (safe inside a script), and a byte that
    // is not part of valid UTF-8 as \ufffd; everything else is copied.
    script_safe,
};

// The longest escaped form of one byte of text.
inline constexpr std::size_t max_escaped_bytes = 6;

// Writes the escaped body of `text` (no quotation marks) from `out`, which has room for
// max_escaped_bytes * text.size() bytes, and returns the end of what it wrote.
char* write_escaped(char* out, std::string_view text, escapes form) noexcept;

// Appends the escaped body of `text` (no quotation marks).
void append_escaped(std::string& out, std::string_view text, escapes form);

}  // namespace utility::json
