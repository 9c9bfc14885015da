#pragma once
// The category database checker: a domain and a database folder in, the domain's category names out.
#include <cstdint>
#include <iosfwd>
#include <string>

namespace cats::checker {

struct options {
    std::string domain;       // ASCII-lower-cased
    std::string definitions;  // the database folder, as given
};

// Reads "--domain" and "--definitions" (both required, neither empty). Fails with the option parser's
// message or with the name of the missing option; the domain is checked first.
options parse_options(int argc, const char* const* argv);

// "[" + the sorted category names joined by ":" + "]", "[]" when the mask names none.
std::string format_categories(std::uint64_t mask);

// The whole program: the result on `out` (no line end) and exit code 0, or one line on `err` and 1.
int run(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace cats::checker
