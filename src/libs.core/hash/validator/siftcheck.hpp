#pragma once
// The blocklist hash file validator: the first entry whose verdict is not the expected one fails the file.
#include <array>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace blacklist {
class imatcher;
}

namespace hash::validator {

struct validate_args {
    std::string definitions_sha256;  // the hash file
    std::string urls_found;          // entries that must match; empty for none
    std::string urls_not_found;      // entries that must not match; empty for none
};

// Names no blocklist may ever hold: the maker's own hosts (under the reserved .example domain), three
// of the most visited sites, and a bare suffix.
inline constexpr std::array<std::string_view, 7> builtin_names = {
    "www.mervoss.example", "mervoss.example", "www.wikipedia.org", "www.debian.org", "www.w3.org", ".com", "w3.org"};

// "--definitions-sha256" is required (an empty value is left for the loader to refuse); the two lists
// are optional. Fails with the option parser's message or "required option is missing".
validate_args parse_options(int argc, const char* const* argv);

// One entry a line: a CR before the LF dropped, empty lines skipped, other lines trimmed of white space.
// A file that cannot be opened or read fails with "cannot open list file <path>".
std::vector<std::string> load_entries(const std::string& path);

// Fails with the first entry whose verdict differs from `expected`.
void check_entries(const blacklist::imatcher& matcher, const std::vector<std::string>& entries, bool expected);

// Loads the hash file (the loader's failures pass through) and runs the three lists in order.
void validate(const validate_args& args);

// The whole program: exit code 0 and no output for a valid file, else one line on `err` and 1.
int run(int argc, const char* const* argv, std::ostream& err);

}  // namespace hash::validator
