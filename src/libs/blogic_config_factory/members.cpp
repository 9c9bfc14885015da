#include "libs/blogic_config_factory/members.hpp"

#include <stdexcept>

#include <boost/json/value.hpp>

#include "include.core/utility/json/place.hpp"
#include "include.core/utility/json/required.hpp"
#include "include.core/utility/net/local_addresses.hpp"
#include "include.core/utility/text/text.hpp"

namespace br::cfg {

namespace json = utility::json;

members members_loader::load(const boost::json::value& value) {
    const auto& obj = json::as_object(value, "\"members\"");
    members m;
    m.user_names = load_user_names(json::get_array(obj, "user_name"));

    auto ips = load_ips(json::get_array(obj, "user_ip"));
    m.ips_v4 = std::move(ips.v4);
    m.ips_v6 = std::move(ips.v6);

    auto subnets = load_subnets(json::get_array(obj, "user_subnet"));
    m.subnets_v4 = std::move(subnets.v4);
    m.subnets_v6 = std::move(subnets.v6);

    auto ranges = load_ranges(json::get_array(obj, "user_range"));
    m.ranges_v4 = std::move(ranges.v4);
    m.ranges_v6 = std::move(ranges.v6);

    m.user_groups = load_groups(json::get_array(obj, "user_group"));

    if (json::get_bool(obj, "local_addrs")) {
        auto local = load_local_addrs();
        m.ips_v4.merge(local.v4);
        m.ips_v6.merge(local.v6);
    }
    return m;
}

members_loader::member members_loader::load_member(const boost::json::value& value) {
    const auto& obj = json::as_object(value, "a member entry");
    member m;
    m.source = &json::at(obj, "value");
    m.value = utility::text::trim(json::as_string(*m.source, "key \"value\""));
    m.enable = json::get_bool(obj, "enable");
    if (m.value.empty()) json::checking(*m.source, [] { throw std::runtime_error("load_member - value is empty"); });
    return m;
}

namespace {

// Each enabled member of `array`, checked by `take`: its failure is placed at the member's value.
template <typename Take>
void for_enabled(const boost::json::array& array, Take&& take) {
    for (const auto& e : array) {
        const auto m = members_loader::load_member(e);
        if (m.enable) json::checking(*m.source, [&] { take(m); });
    }
}

}  // namespace

std::set<std::string> members_loader::load_user_names(const boost::json::array& array) {
    std::set<std::string> names;
    for_enabled(array, [&](const member& m) { names.insert(m.value); });
    return names;
}

std::pair<bool, ldap1::group> members_loader::load_group(const boost::json::value& value) {
    const auto& obj = json::as_object(value, "a group entry");
    if (!json::get_bool(obj, "enable")) return {false, ldap1::group{}};
    ldap1::group g;
    // The first empty one of the four is the key at fault.
    const boost::json::value* empty = nullptr;
    auto text_of = [&](std::string_view key) {
        const auto& v = json::at(obj, key);
        auto text = utility::text::trim(json::as_string(v, "key \"" + std::string(key) + "\""));
        if (text.empty() && !empty) empty = &v;
        return text;
    };
    g.name = text_of("name");
    g.dn = text_of("dn");
    g.sid = text_of("sid");
    g.rid = text_of("rid");
    g.recursive = json::get_bool(obj, "recursive");
    if (empty)
        json::checking(*empty, [] { throw std::runtime_error("invalid (empty) LDAP group name, dn, sid or rid"); });
    return {true, std::move(g)};
}

std::set<ldap1::group> members_loader::load_groups(const boost::json::array& array) {
    std::set<ldap1::group> groups;
    for (const auto& e : array) {
        auto [enabled, g] = load_group(e);
        if (enabled) groups.insert(std::move(g));  // the first group of a dn stays
    }
    return groups;
}

utility::ip::addresses members_loader::load_local_addrs() {
    // Only the IPv4 addresses of the machine are members; its IPv6 set stays empty.
    return utility::ip::addresses{utility::net::local_addresses(), {}};
}

utility::ip::addresses members_loader::load_ips(const boost::json::array& array) {
    const utility::ip::parser parser;
    utility::ip::addresses out;
    for_enabled(array, [&](const member& m) {
        utility::ip::address_v4 v4;
        if (utility::ip::parse_v4(parser, m.value, v4)) {
            out.v4.insert(v4);
            return;
        }
        utility::ip::address_v6 v6;
        if (!utility::ip::convert_v6(m.value, v6))
            throw std::runtime_error("load_ips: can not parse string to IPv4 or  IPv6 address: " + m.value);
        out.v6.insert(v6);
    });
    return out;
}

utility::ip::ranges members_loader::load_ranges(const boost::json::array& array) {
    const utility::ip::parser parser;
    utility::ip::ranges out;
    for_enabled(array, [&](const member& m) {
        utility::ip::range_v4 v4;
        utility::ip::range_v6 v6;
        if (parser.parse_v4_range(m.value, v4))
            out.v4.insert(v4);
        else if (parser.parse_v6_range(m.value, v6))
            out.v6.insert(v6);
        else
            throw std::runtime_error("load_ranges: can not parse string to IPv4 or IPv6 range: " + m.value);
    });
    return out;
}

utility::ip::subnets members_loader::load_subnets(const boost::json::array& array) {
    const utility::ip::parser parser;
    utility::ip::subnets out;
    for_enabled(array, [&](const member& m) {
        utility::ip::subnet_v4 v4;
        utility::ip::subnet_v6 v6;
        if (parser.parse_v4_subnet(m.value, v4))
            out.v4.insert(v4);
        else if (parser.parse_v6_subnet(m.value, v6))
            out.v6.insert(v6);
        else
            throw std::runtime_error("load_subnets: can not parse string to IPv4 or IPv6 subnet: " + m.value);
    });
    return out;
}

}  // namespace br::cfg
