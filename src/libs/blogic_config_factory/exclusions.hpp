#pragma once
// The loaders of a policy's exclusions and their flags.
#include <string>

#include <boost/json/fwd.hpp>

#include "include.core/records/exclusions.hpp"

namespace br {

exclude_flags load_exclude_flags(const boost::json::value& value);

// Every list loader reads each entry in full, passes over disabled ones, and lets a later entry of
// the same key replace the flags of an earlier one.
struct exclude_loader {
    struct exclusion {
        std::string value;  // trimmed, never empty
        bool enable = false;
        bool referer = false;
        exclude_flags exclude = 0;
        const boost::json::value* source = nullptr;  // the "value" key's, for a check to name its place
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
