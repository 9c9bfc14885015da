#pragma once
// Decryption settings and the interception CA, read from decrypt.json and the CA file at start.
// The CA text holds the authority's private key: nothing may write it to a log, an error text or a dump.
#include <cstdint>
#include <set>
#include <string>

namespace network {

struct ca_config {
    std::string pem;  // the CA file's whole text: certificate and private key (secret)
    bool cache_enable = true;
    std::int64_t cache_ttl = 3600;  // seconds
};

struct decryption {
    std::int32_t mode = 0;  // 0 no interception, 1 only the targets, 2 every tunnel not exempted
    ca_config ca;
    std::uint64_t trusted = 0;  // category mask of sites never intercepted
    std::set<std::string> targets;  // hosts always intercepted
};

}  // namespace network
