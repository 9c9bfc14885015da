#include "services/gsb/v4/canonical.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "include.core/utility/text/text.hpp"

namespace gsb::v4 {
namespace {

using utility::text::hex_value;

bool unescape_once(std::string& s) {
    if (s.find('%') == std::string::npos) return false;
    std::string out;
    out.reserve(s.size());
    bool changed = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                changed = true;
                continue;
            }
        }
        out += s[i];
    }
    s.swap(out);
    return changed;
}

// Until no escape is left: "%2525" is "%". Each pass shortens the text, so this ends.
std::string unescape(std::string s) {
    while (unescape_once(s)) {
    }
    return s;
}

bool needs_escape(unsigned char c) { return c <= 0x20 || c >= 0x7F || c == '#' || c == '%'; }

std::string escape(std::string_view s) {
    static const char digits[] = "0123456789ABCDEF";
    if (std::none_of(s.begin(), s.end(), [](char c) { return needs_escape(static_cast<unsigned char>(c)); }))
        return std::string(s);
    std::string out;
    out.reserve(s.size());
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (needs_escape(c)) {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

// One part of an IPv4 address in the forms inet_aton takes: decimal, octal after "0", hex after "0x".
std::optional<std::uint64_t> ip_part(std::string_view p) {
    if (p.empty()) return std::nullopt;
    int base = 10;
    if (p.size() >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p.remove_prefix(2);
        if (p.empty()) return 0;  // "0x" alone is zero, as inet_aton has it
    } else if (p.size() > 1 && p[0] == '0') {
        base = 8;
        p.remove_prefix(1);
    }
    std::uint64_t v = 0;
    for (const char c : p) {
        const int d = hex_value(c);
        if (d < 0 || d >= base) return std::nullopt;
        v = v * base + static_cast<unsigned>(d);
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    return v;
}

// The host as dotted-decimal when it is an IPv4 address in any legal form (1 to 4 parts, the last
// filling the remaining bytes).
std::optional<std::string> ipv4(std::string_view host) {
    if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) { return c == '.' || c == 'x' || c == 'X' || hex_value(c) >= 0; }))
        return std::nullopt;
    std::vector<std::uint64_t> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = host.find('.', start);
        auto v = ip_part(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (!v) return std::nullopt;
        parts.push_back(*v);
        if (parts.size() > 4) return std::nullopt;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    std::uint64_t addr = 0;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i] > 255) return std::nullopt;
        addr = (addr << 8) | parts[i];
    }
    const unsigned rest = static_cast<unsigned>(5 - parts.size());  // bytes the last part fills
    if (rest < 4 && parts.back() >= (1ull << (8 * rest))) return std::nullopt;
    addr = (addr << (8 * rest)) | parts.back();
    return std::to_string((addr >> 24) & 255) + "." + std::to_string((addr >> 16) & 255) + "." +
           std::to_string((addr >> 8) & 255) + "." + std::to_string(addr & 255);
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 9;
        if (n == 9 || i + n >= s.size() + (n == 0 ? 1 : 0)) return false;
        for (std::size_t k = 1; k <= n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n + 1;
    }
    return true;
}

// International names to their ASCII (Punycode) form; the host unchanged when it is no valid name.
std::string to_ascii(const std::string& host) {
    bool ascii = true;
    for (const char c : host)
        if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    if (ascii || !valid_utf8(host)) return host;
    UErrorCode status = U_ZERO_ERROR;
    static UIDNA* idna = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    if (!idna) return host;
    std::string out(host.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    status = U_ZERO_ERROR;
    const int32_t n = uidna_nameToASCII_UTF8(idna, host.data(), static_cast<int32_t>(host.size()), out.data(),
                                             static_cast<int32_t>(out.size()), &info, &status);
    if (U_FAILURE(status) || info.errors != 0 || n <= 0) return host;
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string canonical_host(std::string host, bool& ip) {
    host = unescape(std::move(host));
    utility::text::ascii_lower_in_place(host);
    // Dots at the ends go, runs of dots become one.
    std::string h;
    for (const char c : host) {
        if (c == '.' && (h.empty() || h.back() == '.')) continue;
        h += c;
    }
    while (!h.empty() && h.back() == '.') h.pop_back();
    if (auto address = ipv4(h)) {
        ip = true;
        return *address;
    }
    h = to_ascii(h);
    utility::text::ascii_lower_in_place(h);
    return escape(h);
}

std::string canonical_path(const std::string& raw) {
    const std::string path = unescape(raw);
    // Most paths have nothing to resolve.
    if (path.find("//") == std::string::npos && path.find("/.") == std::string::npos) return escape(path);
    std::vector<std::string_view> segs;
    const std::string_view p(path);
    std::size_t start = 1;  // the path starts with "/"
    bool trailing = false;
    while (start <= p.size()) {
        std::size_t slash = p.find('/', start);
        if (slash == std::string_view::npos) slash = p.size();
        const std::string_view seg = p.substr(start, slash - start);
        const bool last = slash == p.size();
        if (seg == "..") {
            if (!segs.empty()) segs.pop_back();
            trailing = true;
        } else if (seg == ".") {
            trailing = true;
        } else if (seg.empty()) {
            trailing = true;  // "//" collapses; a final "/" stays
        } else {
            segs.push_back(seg);
            trailing = !last;
        }
        start = slash + 1;
    }
    std::string out = "/";
    for (std::size_t i = 0; i < segs.size(); ++i) {
        out.append(segs[i]);
        if (i + 1 < segs.size() || trailing) out += '/';
    }
    return escape(out);
}

bool is_scheme_char(char c, bool first) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

}  // namespace

std::string canonical_url::text() const {
    std::string s = scheme + "://" + host + path;
    if (has_query) s += "?" + query;
    return s;
}

bool canonicalize(std::string_view url, canonical_url& out, std::string& why) {
    out = canonical_url{};
    std::string s;
    s.reserve(url.size());
    for (const char c : url)
        if (c != '\t' && c != '\r' && c != '\n') s += c;
    auto blank = [](char c) { return c == ' ' || c == '\f' || c == '\v'; };
    std::size_t b = 0, e = s.size();
    while (b < e && blank(s[b])) ++b;
    while (e > b && blank(s[e - 1])) --e;
    s.erase(e);
    s.erase(0, b);
    if (const auto hash = s.find('#'); hash != std::string::npos) s.resize(hash);
    if (s.empty()) {
        why = "cannot canonicalize an empty URL";
        return false;
    }

    std::size_t i = 0;
    while (i < s.size() && is_scheme_char(s[i], i == 0)) ++i;
    std::string_view rest(s);
    if (i > 0 && s.compare(i, 3, "://") == 0) {
        out.scheme = s.substr(0, i);
        utility::text::ascii_lower_in_place(out.scheme);
        rest.remove_prefix(i + 3);
    } else {
        out.scheme = "http";
    }

    const std::size_t end_of_authority = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end_of_authority);
    std::string_view after = end_of_authority == std::string_view::npos ? std::string_view() : rest.substr(end_of_authority);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) {
            why = "cannot canonicalize the URL: unterminated IPv6 address";
            return false;
        }
        std::string h(authority.substr(0, close + 1));
        utility::text::ascii_lower_in_place(h);
        out.host = escape(h);
        out.ip_host = true;
    } else {
        if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
            bool digits = true;
            for (const char c : authority.substr(colon + 1)) digits = digits && c >= '0' && c <= '9';
            if (digits) authority = authority.substr(0, colon);
        }
        out.host = canonical_host(std::string(authority), out.ip_host);
    }
    if (out.host.empty()) {
        why = "cannot canonicalize the URL: no host";
        return false;
    }

    std::string_view path = after, query;
    if (const auto q = after.find('?'); q != std::string_view::npos) {
        path = after.substr(0, q);
        query = after.substr(q + 1);
        out.has_query = true;
    }
    out.path = canonical_path(path.empty() ? std::string("/") : std::string(path));
    if (out.has_query) out.query = escape(unescape(std::string(query)));
    return true;
}

std::vector<std::string> expressions(const canonical_url& url) {
    std::vector<std::string> hosts{url.host};
    if (!url.ip_host) {
        std::vector<std::size_t> dots;
        for (std::size_t i = 0; i < url.host.size(); ++i)
            if (url.host[i] == '.') dots.push_back(i);
        // Suffixes of the last five components, down to two: never the top-level domain alone.
        const std::size_t n = dots.size() + 1;
        for (std::size_t first = (n > 5 ? n - 5 : 1); first + 1 < n; ++first)
            hosts.push_back(url.host.substr(dots[first - 1] + 1));
    }
    std::vector<std::string> paths;
    if (url.has_query) paths.push_back(url.path + "?" + url.query);
    paths.push_back(url.path);
    for (std::size_t i = 0, count = 0; i < url.path.size() && count < 4; ++i) {
        if (url.path[i] != '/') continue;
        ++count;
        std::string prefix = url.path.substr(0, i + 1);
        if (prefix != url.path) paths.push_back(std::move(prefix));
    }
    std::vector<std::string> out;
    for (const auto& h : hosts)
        for (const auto& p : paths) {
            std::string e = h + p;
            bool seen = false;
            for (const auto& x : out) seen = seen || x == e;
            if (!seen) out.push_back(std::move(e));
        }
    return out;
}

}  // namespace gsb::v4
