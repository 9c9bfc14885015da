// The geo-IP line parsers over random text, line by line: each line is passed over, read, or refused
// with one of the parsers' texts; the rows read build an engine whose lookups of the lines (and of
// its own rows' addresses) either answer or refuse the text as no address.
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "libs.core/geoip/geoip.hpp"

namespace {

const std::set<std::string> known = {
    "invalid stoul argument",
    "stoul argument out of range",
    "Empty ipv6 addresses are not supported",
    "Only digits 0-9 are expected to be present in ipv6 address",
    "ipv6 address is out of range",
};

template <typename Rows, typename Parse>
void parse(std::string_view line, Rows& rows, Parse p) {
    using Row = typename Rows::value_type;
    try {
        Row r;
        if (p(line, r)) rows.push_back(r);
    } catch (const std::logic_error& e) {
        if (!known.count(e.what())) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    geoip::rows4 v4;
    geoip::rows6 v6;
    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at <= text.size();) {
        const auto lf = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, lf - at));
        at = lf + 1;
    }
    for (const auto line : lines) {
        parse(line, v4, geoip::parse_line4);
        parse(line, v6, geoip::parse_line6);
    }
    const geoip::engine1 engine(v4, v6);
    const auto ask = [&](std::string_view address, bool must_parse) {
        try {
            (void)engine.lookup(address);
        } catch (const std::invalid_argument&) {
            if (must_parse) std::abort();
        }
    };
    for (const auto line : lines) ask(line, false);
    // A start answers the country of the first row with that start.
    std::map<std::uint32_t, std::string> first4;
    for (const auto& r : v4) first4.emplace(r.start.to_uint(), r.country);
    for (const auto& r : v4) {
        if (engine.lookup(r.start.to_string()) != first4.at(r.start.to_uint())) std::abort();
        ask(r.end.to_string(), true);
    }
    std::map<utility::ip::address_v6, std::string> first6;
    for (const auto& r : v6) first6.emplace(r.start, r.country);
    for (const auto& r : v6) {
        if (engine.lookup(r.start.to_string()) != first6.at(r.start)) std::abort();
        ask(r.end.to_string(), true);
    }
    return 0;
}
