#pragma once
// URL canonicalisation and the host-suffix / path-prefix expressions whose SHA-256 digests are looked
// up in the threat lists, as the Safe Browsing v4 description of "URLs and hashing" gives them.
#include <string>
#include <string_view>
#include <vector>

namespace gsb::v4 {

struct canonical_url {
    std::string scheme;  // lower case, "http" when the URL gave none
    std::string host;    // escaped; dotted-decimal for an IPv4 address
    std::string path;    // escaped, starts with "/"
    std::string query;   // escaped, without the "?"
    bool has_query = false;
    bool ip_host = false;  // IPv4 or bracketed IPv6: no host suffixes

    std::string text() const;  // scheme://host/path[?query]
};

// False (with the reason in why) when the URL cannot be canonicalised: empty, or without a host.
[[nodiscard]] bool canonicalize(std::string_view url, canonical_url& out, std::string& why);

// At most 5 host suffixes × 6 path prefixes, without scheme, duplicates dropped, most specific first.
std::vector<std::string> expressions(const canonical_url& url);

}  // namespace gsb::v4
