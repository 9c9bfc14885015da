// The address and exclusion texts of the policy files: each input line is one entry's value, given to
// the list loader the first byte picks, and to the address parsers directly. Invariants: a range never
// ends below its start; a subnet's prefix fits its family.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>
#include <spdlog/spdlog.h>

#include "include.core/utility/ip/ip.hpp"
#include "libs/blogic_config_factory/exclusions.hpp"
#include "libs/blogic_config_factory/members.hpp"

namespace {

boost::json::array entries(std::string_view text, bool flags) {
    boost::json::array array;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        const auto line = text.substr(0, nl);
        boost::json::object e;
        e["value"] = boost::json::string(line);
        e["enable"] = true;
        if (flags) {
            e["referer"] = true;
            e["exclude"] = boost::json::object{{"filter", true}, {"decrypt", true}, {"auth", true}, {"cache", true}};
        }
        array.push_back(std::move(e));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return array;
}

const utility::ip::parser& shared_parser() {
    static const utility::ip::parser p;
    return p;
}

void check_parsers(std::string_view text) {
    const auto& p = shared_parser();
    utility::ip::range_v4 r4;
    if (p.parse_v4_range(text, r4) && r4.to < r4.from) __builtin_trap();
    utility::ip::range_v6 r6;
    if (p.parse_v6_range(text, r6) && r6.to < r6.from) __builtin_trap();
    try {
        utility::ip::subnet_v4 s4;
        if (p.parse_v4_subnet(text, s4) && s4.prefix > 32) __builtin_trap();
    } catch (const std::exception&) {
    }
    try {
        utility::ip::subnet_v6 s6;
        if (p.parse_v6_subnet(text, s6) && s6.prefix > 128) __builtin_trap();
    } catch (const std::exception&) {
    }
    utility::ip::address_v4 a4;
    if (utility::ip::parse_v4(p, text, a4)) {
        utility::ip::address_v4 again;
        // An address read from text reads back the same from its own text.
        if (!utility::ip::convert_v4(a4.to_string(), again) || again != a4) __builtin_trap();
    }
    (void)p.is_v4(text);
    utility::ip::address_v6 a6;
    (void)utility::ip::convert_v6(text, a6);
}

template <typename F>
void quietly(F&& f) {
    try {
        f();
    } catch (const std::exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = (spdlog::set_level(spdlog::level::off), true);
    (void)quiet;
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto list = entries(text, true);
    const auto members = entries(text, false);
    br::wl::config config;
    switch (data[0] % 10) {
        case 0: quietly([&] { br::exclude_loader::load_domain_ips(config, list); }); break;
        case 1: quietly([&] { br::exclude_loader::load_domain_ranges(config, list); }); break;
        case 2: quietly([&] { br::exclude_loader::load_domain_subnets(config, list); }); break;
        case 3: quietly([&] { br::exclude_loader::load_request_uris(config, list); }); break;
        case 4: quietly([&] { br::exclude_loader::load_content_types(config, list); }); break;
        case 5: quietly([&] { br::load_exclusions::load_categories(config, list); }); break;
        case 6: quietly([&] { br::exclude_loader::load_domain_names(config, list); }); break;
        case 7: quietly([&] { br::cfg::members_loader::load_ips(members); }); break;
        case 8: quietly([&] { br::cfg::members_loader::load_ranges(members); }); break;
        default: quietly([&] { br::cfg::members_loader::load_subnets(members); }); break;
    }
    for (const auto& [range, flags] : config.ranges_v4)
        if (range.to < range.from) __builtin_trap();
    // Each line through the parsers themselves, once.
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        check_parsers(rest.substr(0, nl));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return 0;
}
