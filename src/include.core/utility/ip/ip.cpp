#include "include.core/utility/ip/ip.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <string>

#include <boost/lexical_cast.hpp>
#include <re2/re2.h>

namespace utility::ip {

namespace {

// inet_pton reads a C string: a NUL inside the text would cut it short and accept what follows.
bool c_text(std::string_view text, std::string& out) {
    if (text.find('\0') != std::string_view::npos) return false;
    out.assign(text.data(), text.size());
    return true;
}

RE2::Options pattern_options() {
    RE2::Options o;
    o.set_log_errors(false);
    return o;
}

}  // namespace

bool convert_v4(std::string_view text, address_v4& out) {
    std::string s;
    if (!c_text(text, s)) return false;
    address_v4::bytes_type bytes{};
    if (::inet_pton(AF_INET, s.c_str(), bytes.data()) != 1) return false;
    out = address_v4(bytes);
    return true;
}

bool convert_v6(std::string_view text, address_v6& out) {
    std::string s;
    if (!c_text(text, s)) return false;
    unsigned long scope = 0;
    if (const auto pct = s.find('%'); pct != std::string::npos) {
        const std::string_view digits = std::string_view(s).substr(pct + 1);
        if (digits.empty()) return false;
        for (char c : digits)
            if (c < '0' || c > '9') return false;
        std::uint32_t n = 0;
        const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return false;
        scope = n;
        s.resize(pct);
    }
    address_v6::bytes_type bytes{};
    if (::inet_pton(AF_INET6, s.c_str(), bytes.data()) != 1) return false;
    out = address_v6(bytes, scope);
    return true;
}

struct parser::patterns {
    RE2 v4{R"(\d+\.\d+\.\d+\.\d+)", pattern_options()};
    RE2 v4_subnet{R"((\d+\.\d+\.\d+\.\d+)/(\d+))", pattern_options()};
    RE2 v6_subnet{R"(([\w\d:]+)/(\d+))", pattern_options()};
    RE2 v4_range{R"((\d+\.\d+\.\d+\.\d+)-(\d+\.\d+\.\d+\.\d+))", pattern_options()};
    RE2 v6_range{R"(([\w\d:]+)-([\w\d:]+))", pattern_options()};
};

parser::parser() : patterns_(std::make_unique<const patterns>()) {}
parser::~parser() = default;

bool parser::is_v4(std::string_view text) const { return RE2::FullMatch(text, patterns_->v4); }

bool parser::parse_v4_range(std::string_view text, range_v4& out) const {
    re2::StringPiece a, b;
    if (!RE2::FullMatch(text, patterns_->v4_range, &a, &b)) return false;
    range_v4 r;
    if (!convert_v4(a, r.from) || !convert_v4(b, r.to)) return false;
    if (r.to < r.from) return false;
    out = r;
    return true;
}

bool parser::parse_v6_range(std::string_view text, range_v6& out) const {
    re2::StringPiece a, b;
    if (!RE2::FullMatch(text, patterns_->v6_range, &a, &b)) return false;
    range_v6 r;
    if (!convert_v6(a, r.from) || !convert_v6(b, r.to)) return false;
    if (r.to < r.from) return false;
    out = r;
    return true;
}

bool parser::parse_v4_subnet(std::string_view text, subnet_v4& out) const {
    re2::StringPiece a, p;
    if (!RE2::FullMatch(text, patterns_->v4_subnet, &a, &p)) return false;
    subnet_v4 s;
    if (!convert_v4(a, s.address)) return false;
    s.prefix = boost::lexical_cast<std::uint32_t>(std::string(p.data(), p.size()));
    if (s.prefix > 32) return false;
    out = s;
    return true;
}

bool parser::parse_v6_subnet(std::string_view text, subnet_v6& out) const {
    re2::StringPiece a, p;
    if (!RE2::FullMatch(text, patterns_->v6_subnet, &a, &p)) return false;
    subnet_v6 s;
    if (!convert_v6(a, s.address)) return false;
    s.prefix = boost::lexical_cast<std::uint32_t>(std::string(p.data(), p.size()));
    if (s.prefix > 128) return false;
    out = s;
    return true;
}

bool parse_v4(const parser& p, std::string_view text, address_v4& out) {
    return p.is_v4(text) && convert_v4(text, out);
}

}  // namespace utility::ip
