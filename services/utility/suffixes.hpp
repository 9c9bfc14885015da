#pragma once
// The public-suffix list of the background programs: one libpsl context for the whole process.
#include <libpsl.h>

#include <string>

namespace utility {

// The system's list (Debian's publicsuffix package) when present, else the library's own copy.
const psl_ctx_t* suffixes();

// The registrable domain (the public suffix and one label) of a lower-case host name; false when
// the name has none, as a bare public suffix or a single label.
[[nodiscard]] bool registrable_domain(const std::string& host, std::string& out);

}  // namespace utility
