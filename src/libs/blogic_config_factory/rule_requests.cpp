// The rules of the request filters: destinations, patterns and addresses, and the tenant headers.
#include "libs/blogic_config_factory/rule_loaders.hpp"

#include <stdexcept>

#include <boost/json/value.hpp>
#include <re2/re2.h>

#include "include.core/utility/json/place.hpp"
#include "include.core/utility/json/required.hpp"
#include "include.core/utility/text/text.hpp"

namespace flt::proto {

namespace {

namespace json = utility::json;
namespace ip = utility::ip;

template <typename F>
void for_enabled(const boost::json::object& rules, const char* key, F&& f) {
    for (const auto& e : json::get_array(rules, key)) {
        item it;
        load_item(it, e);
        // A value `f` refuses is placed at the item's value.
        if (it.enable) json::checking(e.get_object().at("value"), [&] { f(std::move(it.value)); });
    }
}

// The patterns run over request data with RE2 (URL and User-Agent patterns case-insensitively), so a
// pattern RE2 refuses is refused at load; only the text is kept.
void load_patterns(std::map<std::string, std::string>& out, const boost::json::object& rules, const char* key,
                   bool lower, bool case_sensitive, const char* refusal) {
    RE2::Options options;
    options.set_log_errors(false);
    options.set_case_sensitive(case_sensitive);
    for_enabled(rules, key, [&](std::string value) {
        const auto text = utility::text::trim(lower ? utility::text::ascii_lower(std::move(value)) : value);
        if (text.empty()) return;
        const RE2 re(text, options);
        if (!re.ok()) throw std::runtime_error(std::string(refusal) + text + "; error: " + re.error());
        out[text] = text;
    });
}

// Pieces between commas and blanks, each trimmed; `fallback` when none is left.
port_set load_ports(const boost::json::object& http, const char* key, const char* fallback) {
    const auto text = json::get_string(http, key);
    port_set ports;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != ',' && text[i] != ' ') continue;
        auto piece = utility::text::trim(std::string_view(text).substr(start, i - start));
        if (!piece.empty()) ports.insert(piece);
        start = i + 1;
    }
    if (ports.empty()) ports.insert(fallback);
    return ports;
}

}  // namespace

void load_rule(rule& r, const boost::json::value& value) {
    const auto& rules = json::as_object(value, "\"rules\"");

    for_enabled(rules, "block_domains", [&](std::string value) {
        auto name = utility::text::trim(utility::text::ascii_lower(std::move(value)));
        if (!name.empty()) r.domains[name] = name;
    });
    load_patterns(r.domains_regex, rules, "block_domains_regex", true, true,
                  "policy::load_http - cannot parse invalid domain name regex '");
    load_patterns(r.urls, rules, "block_urls", false, false, "policy::load_http - cannot parse invalid url regex '");
    load_patterns(r.useragents, rules, "block_useragents", false, false,
                  "policy::load_http - cannot parse invalid user agent regex '");

    const auto& http = json::get_object(rules, "http");
    r.block_domain_fronting = json::get_bool(http, "block_domain_fronting");
    r.block_numeric_addrs = json::get_bool(http, "block_numeric_addrs");
    r.http_ports = load_ports(http, "http_ports", "80");
    r.https_ports = load_ports(http, "https_ports", "443");

    const ip::parser parser;
    for_enabled(rules, "block_domains_ip", [&](std::string value) {
        // The value is taken exactly as written: it is also the text the filter reports.
        if (value.empty()) return;
        ip::address_v4 a4;
        ip::address_v6 a6;
        ip::range_v4 r4;
        ip::range_v6 r6;
        ip::subnet_v4 s4;
        ip::subnet_v6 s6;
        if (ip::parse_v4(parser, value, a4)) r.ips_v4[a4] = value;
        else if (ip::convert_v6(value, a6)) r.ips_v6[a6] = value;
        else if (parser.parse_v4_range(value, r4)) r.ranges_v4[r4] = value;
        else if (parser.parse_v6_range(value, r6)) r.ranges_v6[r6] = value;
        else if (parser.parse_v4_subnet(value, s4)) r.subnets_v4[s4] = value;
        else if (parser.parse_v6_subnet(value, s6)) r.subnets_v6[s6] = value;
        else throw std::runtime_error("policy::load_rule_http - can not parse string into IP address, range or subnet: '" + value);
    });
}

}  // namespace flt::proto

namespace flt::tenants {

namespace {

// The values travel as request header values: a line break or NUL would start a header of its own.
std::string header_value(const boost::json::object& obj, std::string_view key) {
    auto value = utility::json::get_string(obj, key);
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        utility::json::refuse(utility::json::at(obj, key), "br::tenants::cfg::loader - value of '" + std::string(key) +
                                                               "' holds a control character");
    return utility::text::trim(value);
}

}  // namespace

void loader::load(rule& r, const boost::json::value& value) const {
    namespace json = utility::json;
    const auto& obj = json::as_object(value, "\"tenants.json\"");
    r.google_apps_allowed_domains = header_value(obj, "google_apps_allowed_domains");
    r.ms_restrict_context = header_value(obj, "ms_restrict_context");
    r.ms_restrict_tenants = header_value(obj, "ms_restrict_tenants");
    r.ms_restrict_policy = header_value(obj, "ms_restrict_policy");
    const auto urls = load_string_list(json::at(obj, "chatgpt_anonymous_urls"), "key \"chatgpt_anonymous_urls\"");
    r.chatgpt_anonymous_urls = std::set<std::string>(urls.begin(), urls.end());
    r.chatgpt_allowed_workspaces = header_value(obj, "chatgpt_allowed_workspaces");

    if (!r.ms_restrict_context.empty() && r.ms_restrict_tenants.empty() && r.ms_restrict_policy.empty())
        json::refuse_near(obj,
            "br::tenants::cfg::loader - if Microsoft Azure Tenant restrictions are to be used and Context is set, then "
            "please set either Tenants or PolicyID");
}

}  // namespace flt::tenants
