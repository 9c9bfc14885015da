#include "libs/blogic_config_factory/exclusions.hpp"

#include <stdexcept>

#include <boost/json/value.hpp>
#include <re2/re2.h>
#include <spdlog/spdlog.h>

#include "include.core/cats/names.hpp"
#include "include.core/utility/json/place.hpp"
#include "include.core/utility/json/required.hpp"
#include "include.core/utility/text/text.hpp"

namespace br {

namespace json = utility::json;

namespace {

// Walks a list: every entry is read in full, only enabled ones are stored; a store that refuses the
// entry's value is placed at it.
template <typename Store>
void for_enabled(const boost::json::array& array, Store&& store) {
    for (const auto& e : array) {
        const auto x = exclude_loader::load_exclusion(e);
        if (x.enable) json::checking(*x.source, [&] { store(x); });
    }
}

}  // namespace

exclude_flags load_exclude_flags(const boost::json::value& value) {
    const auto& obj = json::as_object(value, "key \"exclude\"");
    exclude_flags flags = 0;
    if (json::get_bool(obj, "filter")) flags |= 0x4;
    if (json::get_bool(obj, "decrypt")) flags |= 0x1;
    if (json::get_bool(obj, "auth")) flags |= 0x2;
    if (json::get_bool(obj, "cache")) flags |= 0x8;
    return flags;
}

exclude_loader::exclusion exclude_loader::load_exclusion(const boost::json::value& value) {
    const auto& obj = json::as_object(value, "an exclusion entry");
    exclusion x;
    x.source = &json::at(obj, "value");
    x.value = utility::text::trim(json::as_string(*x.source, "key \"value\""));
    x.enable = json::get_bool(obj, "enable");
    x.referer = json::get_bool(obj, "referer");
    x.exclude = load_exclude_flags(json::at(obj, "exclude"));
    if (x.value.empty()) json::checking(*x.source, [] { throw std::runtime_error("load_exclusion - value is empty"); });
    return x;
}

void exclude_loader::load(wl::config& config, const boost::json::value& value) {
    const auto& obj = json::as_object(value, "\"exclusions\"");
    load_domain_names(config, json::get_array(obj, "domain_name"));
    load_domain_ips(config, json::get_array(obj, "domain_ip"));
    load_domain_ranges(config, json::get_array(obj, "domain_range"));
    load_domain_subnets(config, json::get_array(obj, "domain_subnet"));
    load_request_uris(config, json::get_array(obj, "request_uri"));
    load_content_types(config, json::get_array(obj, "content_type"));
    load_exclusions::load_categories(config, json::get_array(obj, "category"));
    load_apps(config, json::get_array(obj, "app"));
}

void exclude_loader::load_domain_names(wl::config& config, const boost::json::array& array) {
    for_enabled(array, [&](const exclusion& x) {
        config.domains[x.value] = x.exclude;
        if (x.referer) config.referers[x.value] = x.exclude;
    });
}

void exclude_loader::load_domain_ips(wl::config& config, const boost::json::array& array) {
    const utility::ip::parser parser;
    for_enabled(array, [&](const exclusion& x) {
        utility::ip::address_v4 v4;
        if (x.value.size() >= 7 && utility::ip::parse_v4(parser, x.value, v4)) {
            config.ips_v4[v4] = x.exclude;
            return;
        }
        utility::ip::address_v6 v6;
        if (!utility::ip::convert_v6(x.value, v6))
            throw std::runtime_error("load_domain_ips - can not parse string to IPv4 or IPv6 address: " + x.value);
        config.ips_v6[v6] = x.exclude;
    });
}

void exclude_loader::load_domain_ranges(wl::config& config, const boost::json::array& array) {
    const utility::ip::parser parser;
    for_enabled(array, [&](const exclusion& x) {
        utility::ip::range_v4 v4;
        utility::ip::range_v6 v6;
        if (parser.parse_v4_range(x.value, v4))
            config.ranges_v4[v4] = x.exclude;
        else if (parser.parse_v6_range(x.value, v6))
            config.ranges_v6[v6] = x.exclude;
        else
            throw std::runtime_error("load_domain_ranges - can not parse string to IPv4 or IPv6 range: " + x.value);
    });
}

void exclude_loader::load_domain_subnets(wl::config& config, const boost::json::array& array) {
    const utility::ip::parser parser;
    for_enabled(array, [&](const exclusion& x) {
        utility::ip::subnet_v4 v4;
        utility::ip::subnet_v6 v6;
        if (parser.parse_v4_subnet(x.value, v4))
            config.subnets_v4[v4] = x.exclude;
        else if (parser.parse_v6_subnet(x.value, v6))
            config.subnets_v6[v6] = x.exclude;
        else
            throw std::runtime_error("load_domain_subnets - can not parse string to IPv4 or IPv6 subnet: " + x.value);
    });
}

void exclude_loader::load_request_uris(wl::config& config, const boost::json::array& array) {
    // URL patterns are matched against request data with RE2 and case-insensitively; one RE2 refuses
    // fails the load here rather than when the policies are built.
    RE2::Options options;
    options.set_log_errors(false);
    options.set_case_sensitive(false);
    for_enabled(array, [&](const exclusion& x) {
        const RE2 re(x.value, options);
        if (!re.ok())
            throw std::runtime_error("load_request_uris - cannot parse invalid url regex '" + x.value +
                                     "; error: " + re.error());
        config.request_uris[x.value] = x.exclude;
    });
}

void exclude_loader::load_content_types(wl::config& config, const boost::json::array& array) {
    // Media types are compared lower-cased, so "Video/MP4" and "video/mp4" are one key.
    for_enabled(array, [&](const exclusion& x) { config.content_types[utility::text::ascii_lower(x.value)] = x.exclude; });
}

void exclude_loader::load_apps(wl::config& config, const boost::json::array& array) {
    for_enabled(array, [&](const exclusion& x) { config.apps[x.value] = x.exclude; });
}

void load_exclusions::load_categories(wl::config& config, const boost::json::array& array) {
    for_enabled(array, [&](const exclude_loader::exclusion& x) {
        const std::uint64_t mask = cats::category_to_bit(x.value);
        if (mask >= (std::uint64_t{1} << 56)) throw std::runtime_error("load_exclusions::load_categories - mapping failed");
        if (mask == 0)
            spdlog::warn("load_exclusions::load_categories - unknown category {}, its exclusion matches no category",
                         x.value);
        config.categories[static_cast<std::int64_t>(mask)] = x.exclude;
    });
}

}  // namespace br
