#pragma once
// Exclusions: traffic exempt from interception, authentication, filtering or caching, with the flags
// saying from which.
#include <cstdint>
#include <map>
#include <string>

#include <boost/json/fwd.hpp>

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

exclude_flags load_exclude_flags(const boost::json::value& value);

// Every list loader reads each entry in full, passes over disabled ones, and lets a later entry of
// the same key replace the flags of an earlier one.
struct exclude_loader {
    struct exclusion {
        std::string value;  // trimmed, never empty
        bool enable = false;
        bool referer = false;
        exclude_flags exclude = 0;
    };

    static void load(wl::config& config, const boost::json::value& value);
    static exclusion load_exclusion(const boost::json::value& value);

    static void load_domain_names(wl::config& config, const boost::json::array& array);
    static void load_domain_ips(wl::config& config, const boost::json::array& array);
    static void load_domain_ranges(wl::config& config, const boost::json::array& array);
    static void load_domain_subnets(wl::config& config, const boost::json::array& array);
    static void load_request_uris(wl::config& config, const boost::json::array& array);
    static void load_content_types(wl::config& config, const boost::json::array& array);
    static void load_apps(wl::config& config, const boost::json::array& array);
};

namespace load_exclusions {
// A name the category table does not hold is stored under mask 0, with a warning naming it.
void load_categories(wl::config& config, const boost::json::array& array);
}

}  // namespace br
