#pragma once
// Exclusions: traffic exempt from interception, authentication, filtering or caching, with the flags
// saying from which.
#include <cstdint>
#include <map>
#include <string>

#include "include.core/utility/ip/ip.hpp"

namespace br {

// 0x1 decrypt, 0x2 auth, 0x4 filter, 0x8 cache.
using exclude_flags = std::uint32_t;

namespace wl {

struct config {
    std::map<std::string, exclude_flags> domains;
    std::map<std::string, exclude_flags> referers;
    std::map<utility::ip::address_v4, exclude_flags> ips_v4;
    std::map<utility::ip::subnet_v4, exclude_flags> subnets_v4;
    std::map<utility::ip::range_v4, exclude_flags> ranges_v4;
    std::map<utility::ip::address_v6, exclude_flags> ips_v6;
    std::map<utility::ip::subnet_v6, exclude_flags> subnets_v6;
    std::map<utility::ip::range_v6, exclude_flags> ranges_v6;
    std::map<std::string, exclude_flags> request_uris;  // regular expressions over the URL
    std::map<std::string, exclude_flags> content_types;
    std::map<std::string, exclude_flags> apps;
    std::map<std::int64_t, exclude_flags> categories;  // category mask
};

}  // namespace wl
}  // namespace br
