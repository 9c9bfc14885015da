#include "libs.core/protocol/target.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include <boost/url/grammar/parse.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/ipv6_address_rule.hpp>
#include <boost/url/url_view.hpp>

#include "include.core/utility/ip/text.hpp"
#include "include.core/utility/text/text.hpp"

namespace http {

namespace {

using detail::iequals;

bool is_hex(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_digits(std::string_view s) noexcept {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// RFC 3986 reg-name: unreserved, sub-delims and valid percent-escapes.
// unreserved / sub-delims, one lookup per character (host names are checked on every request).
constexpr std::array<bool, 256> reg_name_chars = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c) t[static_cast<std::size_t>(c)] = is_unreserved(char(c)) || is_sub_delim(char(c));
    return t;
}();

bool is_reg_name(std::string_view s) noexcept {
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (reg_name_chars[static_cast<unsigned char>(c)]) continue;
        if (c == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
            i += 2;
            continue;
        }
        return false;
    }
    return true;
}

bool is_ipv6(std::string_view s) {
    return static_cast<bool>(boost::urls::grammar::parse(s, boost::urls::ipv6_address_rule));
}

// A decoded registered-name host that the resolver and the filters see alike.
bool acceptable_name(std::string_view host) noexcept {
    for (char c : host) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F) return false;
        switch (c) {
        case '%': case '/': case '\\': case '?': case '#': case '@': case '[': case ']': case ':':
            return false;
        default:
            break;
        }
    }
    return true;
}

// Percent-encodes every byte that an origin-form target may not hold.
std::string encode_target(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@' || c == '/' || c == '?') {
            out.push_back(c);
        } else if (c == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
            out.append(s.substr(i, 3));
            i += 2;
        } else {
            auto u = static_cast<unsigned char>(c);
            out.push_back('%');
            out.push_back(hex[u >> 4]);
            out.push_back(hex[u & 0xF]);
        }
    }
    return out;
}

std::string normalise_target(std::string t) {
    if (t.empty() || t.front() != '/') t.insert(t.begin(), '/');
    return t;
}

// Result of trying one form of the URL.
enum class form_result { not_parsed, parsed, refused };

// The authority as RFC 3986 delimits it: after "//", up to the first "/", "?" or "#".
std::string_view raw_authority(std::string_view form) {
    const auto sep = form.find("://");
    if (sep == std::string_view::npos) return {};
    const auto a = form.substr(sep + 3);
    return a.substr(0, a.find_first_of("/?#"));
}

form_result try_form(std::string_view form, std::string_view whole, bool is_whole, uri& out) {
    auto parsed = boost::urls::parse_uri(form);
    if (!parsed) return form_result::not_parsed;
    // The grammar takes an IPv4 address at the start of a longer host ("10.0.0.5.example.com",
    // "127.0.0.1.:8080") for the host and the rest for the path. Such a host is read again with its
    // first digit percent-encoded, which is the same host to the decoder but no IPv4 address.
    std::string reread;
    std::size_t shift = 0;
    if (parsed->has_authority()) {
        const auto authority = raw_authority(form);
        if (parsed->encoded_authority().size() != authority.size()) {
            const auto at = authority.rfind('@');
            const std::size_t host_at = static_cast<std::size_t>(authority.data() - form.data()) +
                                        (at == std::string_view::npos ? 0 : at + 1);
            if (host_at >= form.size() || form[host_at] < '0' || form[host_at] > '9') return form_result::refused;
            static constexpr char hex[] = "0123456789ABCDEF";
            const auto c = static_cast<unsigned char>(form[host_at]);
            reread.assign(form.substr(0, host_at)).append({'%', hex[c >> 4], hex[c & 0xF]}).append(form.substr(host_at + 1));
            shift = 2;
            parsed = boost::urls::parse_uri(reread);
            if (!parsed) return form_result::not_parsed;
            if (parsed->encoded_authority().size() != authority.size() + shift) return form_result::refused;
        }
    }
    const boost::urls::url_view& v = *parsed;
    switch (v.host_type()) {
    case boost::urls::host_type::ipvfuture:
        return form_result::refused;
    case boost::urls::host_type::name:
        if (!acceptable_name(v.host())) return form_result::refused;
        break;
    default:
        break;
    }
    uri r;
    r.scheme = std::string(v.scheme());
    r.user = v.user();
    r.host = v.host();
    r.port = std::string(v.port());
    r.path = v.path();
    r.query = v.query();
    r.fragment = v.fragment();
    r.url = std::string(whole);
    if (is_whole) {
        r.target = normalise_target(std::string(v.encoded_target()));
    } else {
        // The parsed form is a prefix of the whole text: what follows its authority there is the
        // rest of the target, which the grammar refused somewhere; encode what it refuses.
        std::size_t offset = v.scheme().size() + 1;
        if (v.has_authority()) offset += 2 + v.encoded_authority().size() - shift;
        std::string_view rest = offset <= whole.size() ? whole.substr(offset) : std::string_view();
        rest = rest.substr(0, rest.find('#'));
        r.target = normalise_target(encode_target(rest));
    }
    out = std::move(r);
    return form_result::parsed;
}

std::string unbracket(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return std::string(host.substr(1, host.size() - 2));
    return std::string(host);
}


// ---- hosts ---------------------------------------------------------------------------------------

constexpr bool is_alnum(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A number of a browser's IPv4 parser: "0x" or "0X" then hexadecimal, a leading "0" then octal,
// else decimal; "0x" alone is 0. Values past 2^40 stop growing (every range check refuses them).
bool v4_number(std::string_view s, std::uint64_t& out) noexcept {
    if (s.empty()) return false;
    unsigned radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t v = 0;
    for (char c : s) {
        unsigned d = 0;
        if (c >= '0' && c <= '9') d = unsigned(c - '0');
        else if (c >= 'a' && c <= 'f') d = unsigned(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = unsigned(c - 'A' + 10);
        else return false;
        if (d >= radix) return false;
        if (v < (std::uint64_t{1} << 40)) v = v * radix + d;
    }
    out = v;
    return true;
}

// Whether the last label reads as a number: such a host is an IPv4 address or nothing.
bool ends_in_number(std::string_view host) noexcept {
    const auto dot = host.rfind('.');
    const auto last = dot == std::string_view::npos ? host : host.substr(dot + 1);
    if (!last.empty() && is_digits(last)) return true;
    std::uint64_t ignored = 0;
    return v4_number(last, ignored);
}

// Up to four numbers; the last fills the bytes the others leave.
bool parse_v4(std::string_view host, std::uint32_t& out) noexcept {
    std::uint64_t numbers[4] = {};
    std::size_t n = 0;
    for (;;) {
        const auto dot = host.find('.');
        if (n == 4) return false;
        if (!v4_number(host.substr(0, dot), numbers[n])) return false;
        ++n;
        if (dot == std::string_view::npos) break;
        host.remove_prefix(dot + 1);
    }
    for (std::size_t i = 0; i + 1 < n; ++i)
        if (numbers[i] > 255) return false;
    if (numbers[n - 1] >= (std::uint64_t{1} << (8 * (5 - n)))) return false;
    std::uint64_t v = numbers[n - 1];
    for (std::size_t i = 0; i + 1 < n; ++i) v += numbers[i] << (8 * (3 - i));
    out = static_cast<std::uint32_t>(v);
    return true;
}

// RFC 5952: lower-case hexadecimal without leading zeros, the longest run of two or more zero
// groups (the first of equal runs) written "::".
std::string rfc5952(const std::array<unsigned char, 16>& b) {
    std::uint16_t w[8];
    for (int i = 0; i < 8; ++i) w[i] = static_cast<std::uint16_t>((b[2 * i] << 8) | b[2 * i + 1]);
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        if (w[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && w[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    if (best_len < 2) best = -1;
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            out += "::";
            i += best_len - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out += ':';
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned d = (w[i] >> shift) & 0xF;
            if (d == 0 && !started && shift != 0) continue;
            started = true;
            out += hex[d];
        }
    }
    return out;
}

bool canonical_v6(std::string_view text, std::string& out) {
    const auto parsed = boost::urls::parse_ipv6_address(text);
    if (!parsed) return false;
    const auto bytes = parsed->to_bytes();
    if (parsed->is_v4_mapped()) {
        out = utility::ip::dotted_quad((std::uint32_t(bytes[12]) << 24) | (std::uint32_t(bytes[13]) << 16) |
                     (std::uint32_t(bytes[14]) << 8) | std::uint32_t(bytes[15]));
        return true;
    }
    std::array<unsigned char, 16> b{};
    for (std::size_t i = 0; i < 16; ++i) b[i] = bytes[i];
    out = rfc5952(b);
    return true;
}

constexpr bool is_userinfo_char(char c) noexcept { return is_unreserved(c) || is_sub_delim(c) || c == ':'; }

bool valid_userinfo(std::string_view s) noexcept {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (is_userinfo_char(s[i])) continue;
        if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
            i += 2;
            continue;
        }
        return false;
    }
    return true;
}

bool valid_scheme(std::string_view s) noexcept {
    if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
    for (char c : s)
        if (!is_alnum(c) && c != '+' && c != '-' && c != '.') return false;
    return true;
}

// host[:port] of an authority: a bracketed host ends at its "]"; otherwise the host ends at the
// first ":". `colon` tells whether a ":" (and so a port, maybe empty) follows the host.
bool split_host_port(std::string_view a, std::string_view& host, std::string_view& port, bool& colon) noexcept {
    colon = false;
    port = {};
    if (!a.empty() && a.front() == '[') {
        const auto close = a.find(']');
        if (close == std::string_view::npos) return false;
        host = a.substr(0, close + 1);
        const auto after = a.substr(close + 1);
        if (after.empty()) return true;
        if (after.front() != ':') return false;
        colon = true;
        port = after.substr(1);
        return true;
    }
    const auto c = a.find(':');
    host = a.substr(0, c);
    if (c != std::string_view::npos) {
        colon = true;
        port = a.substr(c + 1);
    }
    return true;
}

// get_host never fails: a host the canonical form refuses is still compared in lower case.
std::string canonical_or_lower(std::string_view host) {
    std::string out;
    if (canonical_host(host, out)) return out;
    return utility::text::to_lower(host);
}

}  // namespace

namespace {

// One request's URL is read many times while it passes (its validation, its target, the filters, the
// head forwarded to the origin): each thread keeps its last reading. Both readings are functions of
// the text alone.
template <typename Value>
struct last_reading {
    bool known = false;
    bool ok = false;
    std::string text;
    Value value;

    // True when `text` was the last one read: `ok` and `value` are its result.
    bool holds(std::string_view t) const noexcept { return known && text == t; }
    void keep(std::string_view t, bool result, Value&& v) {
        known = false;  // an allocation failure below leaves nothing half kept
        text.assign(t);
        ok = result;
        if (result) value = std::move(v);
        known = true;
    }
};

bool parse_uri_uncached(std::string_view url, uri& out);
bool parse_url_authority_uncached(std::string_view url, url_authority& out);

// The thread's reading of `url`, null when it does not parse; valid until the thread reads another.
template <typename T, bool (*parse_uncached)(std::string_view, T&)>
const T* remembered(std::string_view url) {
    thread_local last_reading<T> last;
    if (!last.holds(url)) {
        T parsed;
        const bool ok = parse_uncached(url, parsed);
        last.keep(url, ok, std::move(parsed));
    }
    return last.ok ? &last.value : nullptr;
}

template <typename T, bool (*parse_uncached)(std::string_view, T&)>
bool read_remembered(std::string_view url, T& out) {
    const T* reading = remembered<T, parse_uncached>(url);
    if (reading) out = *reading;
    return reading != nullptr;
}

}  // namespace

bool uri_factory::parse(std::string_view url, uri& out) { return read_remembered<uri, parse_uri_uncached>(url, out); }

const uri* uri_factory::remembered(std::string_view url) {
    return http::remembered<uri, parse_uri_uncached>(url);
}

bool parse_url_authority(std::string_view url, url_authority& out) {
    return read_remembered<url_authority, parse_url_authority_uncached>(url, out);
}

namespace {

bool parse_uri_uncached(std::string_view url, uri& out) {
    if (url.find("://") == std::string_view::npos) return false;
    // 1. The whole text.
    switch (try_form(url, url, true, out)) {
    case form_result::parsed: return true;
    case form_result::refused: return false;
    case form_result::not_parsed: break;
    }
    // 2. Cut before the first "?", else before the first "&".
    // (Searched after the authority: a "&" of the user information is no query.)
    std::string_view c1 = url;
    const auto after_authority = url.find_first_of("/?#", url.find("://") + 3);
    if (auto q = url.find('?'); q != std::string_view::npos) c1 = url.substr(0, q);
    else if (auto a = url.find('&', after_authority); a != std::string_view::npos && after_authority != std::string_view::npos)
        c1 = url.substr(0, a);
    switch (try_form(c1, url, false, out)) {
    case form_result::parsed: return true;
    case form_result::refused: return false;
    case form_result::not_parsed: break;
    }
    // 3. Scheme and authority only.
    std::string_view c2 = c1;
    if (c1.size() > 2) {
        auto sep = c1.find("://");
        if (sep != std::string_view::npos) {
            auto slash = c1.find('/', sep + 3);
            if (slash != std::string_view::npos) c2 = c1.substr(0, slash);
        }
    }
    return try_form(c2, url, false, out) == form_result::parsed;
}

}  // namespace

bool canonical_host(std::string_view host, std::string& out) {
    if (host.empty()) return false;
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return false;
        return canonical_v6(host.substr(1, host.size() - 2), out);
    }
    if (host.find(':') != std::string_view::npos) return canonical_v6(host, out);
    for (char c : host)
        if (!is_alnum(c) && c != '-' && c != '_' && c != '.') return false;
    std::string name = utility::text::to_lower(host);
    if (name.back() == '.') name.pop_back();
    if (name.empty() || name.front() == '.' || name.back() == '.' || name.find("..") != std::string::npos)
        return false;
    // No name server answers a longer name; refusing it also keeps every suffix walk short.
    if (name.size() > 253) return false;
    for (std::size_t from = 0; from <= name.size();) {
        const auto dot = std::min(name.find('.', from), name.size());
        if (dot - from > 63) return false;
        from = dot + 1;
    }
    if (ends_in_number(name)) {
        std::uint32_t v = 0;
        if (!parse_v4(name, v)) return false;
        out = utility::ip::dotted_quad(v);
        return true;
    }
    out = std::move(name);
    return true;
}

namespace {

bool parse_url_authority_uncached(std::string_view url, url_authority& out) {
    const auto sep = url.find("://");
    if (sep == std::string_view::npos) return false;
    const auto scheme = url.substr(0, sep);
    if (!valid_scheme(scheme)) return false;
    auto authority = url.substr(sep + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    std::string_view userinfo;
    if (const auto at = authority.find('@'); at != std::string_view::npos) {
        userinfo = authority.substr(0, at);
        if (!valid_userinfo(userinfo)) return false;
        authority.remove_prefix(at + 1);
    }
    std::string_view host, port;
    bool colon = false;
    if (!split_host_port(authority, host, port, colon)) return false;
    if (!port.empty() && !valid_port(port)) return false;
    std::string canonical;
    if (!canonical_host(host, canonical)) return false;
    out.scheme.assign(scheme);
    out.userinfo.assign(userinfo);
    out.host = std::move(canonical);
    out.port.assign(port);
    return true;
}

}  // namespace

bool parse_connect_authority(std::string_view authority, std::string& host, std::string& port) {
    std::string_view h, p;
    bool colon = false;
    if (!split_host_port(authority, h, p, colon) || !colon || !valid_port(p)) return false;
    std::string canonical;
    if (!canonical_host(h, canonical)) return false;
    host = std::move(canonical);
    port.assign(p);
    return true;
}

std::string_view mask_url_passwords(std::string_view text, std::string& masked) {
    static constexpr std::string_view stars = "***";
    auto sep = text.find("://");
    bool any = false;
    std::size_t done = 0;
    while (sep != std::string_view::npos) {
        const std::size_t start = sep + 3;
        std::size_t end = start;
        // The authority ends where a URL's authority may not go on, or where the URL in a text ends.
        while (end < text.size()) {
            const auto c = static_cast<unsigned char>(text[end]);
            if (c == '/' || c == '?' || c == '#' || c <= 0x20 || c == 0x7F || c == '"' || c == '<' || c == '>') break;
            ++end;
        }
        const auto authority = text.substr(start, end - start);
        const auto at = authority.rfind('@');
        if (at != std::string_view::npos) {
            const auto colon = authority.substr(0, at).find(':');
            if (colon != std::string_view::npos && colon + 1 < at) {
                if (!any) {
                    any = true;
                    masked.clear();
                    masked.reserve(text.size());
                }
                masked.append(text.substr(done, start + colon + 1 - done));
                masked.append(stars);
                done = start + at;
            }
        }
        sep = text.find("://", end);
    }
    if (!any) return text;
    masked.append(text.substr(done));
    return masked;
}

std::string mask_url_passwords(std::string_view text) {
    std::string masked;
    const auto out = mask_url_passwords(text, masked);
    if (out.data() == masked.data()) return masked;
    return std::string(out);
}

bool is_connect(const br::request& request) { return request.method == "CONNECT"; }
bool is_connect(const std::shared_ptr<br::request>& request) { return request && is_connect(*request); }

bool is_absolute_url(std::string_view url) {
    for (std::string_view p : {"http://", "https://", "ftp://", "cache_object://"})
        if (detail::istarts_with(url, p)) return true;
    return false;
}

bool split_authority(std::string_view a, std::string& host, std::string& port) {
    std::string_view h, p;
    if (!split_authority(a, h, p)) return false;
    host.assign(h);
    port.assign(p);
    return true;
}

bool split_authority(std::string_view a, std::string_view& host, std::string_view& port) {
    if (a.empty()) return false;
    std::string_view h, p;
    if (a.front() == '[') {
        auto close = a.find(']');
        if (close == std::string_view::npos) return false;
        h = a.substr(1, close - 1);
        if (!is_ipv6(h)) return false;
        auto after = a.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return false;
            p = after.substr(1);
        }
    } else {
        auto colon = a.find(':');
        h = a.substr(0, colon);
        if (colon != std::string_view::npos) p = a.substr(colon + 1);
        if (!is_reg_name(h)) return false;
    }
    if (!is_digits(p)) return false;
    host = h;
    port = p;
    return true;
}

std::string authority_host(std::string_view a) {
    if (!a.empty() && a.front() == '[') {
        auto close = a.find(']');
        return close == std::string_view::npos ? std::string() : std::string(a.substr(1, close - 1));
    }
    return std::string(a.substr(0, a.find(':')));
}

std::string format_authority(std::string_view host, std::string_view port) {
    std::string out;
    if (host.find(':') != std::string_view::npos) {
        out.append("[").append(host).append("]");
    } else {
        out.append(host);
    }
    if (!port.empty()) out.append(":").append(port);
    return out;
}

bool valid_port(std::string_view port) {
    if (port.empty() || port.size() > 5 || !is_digits(port)) return false;
    unsigned value = 0;
    for (char c : port) value = value * 10 + unsigned(c - '0');
    return value >= 1 && value <= 65535;
}

std::string get_host(const br::request& request) {
    if (is_connect(request)) {
        auto h = authority_host(request.url);
        if (!h.empty()) return canonical_or_lower(h);
    } else if (is_absolute_url(request.url)) {
        url_authority a;
        if (parse_url_authority(request.url, a)) return a.host;
    }
    const std::string* value = request.headers.find("Host");
    return value ? canonical_or_lower(authority_host(*value)) : std::string();
}

std::string get_host(const std::shared_ptr<br::request>& request) {
    return request ? get_host(*request) : std::string();
}

std::string get_full_url(const std::shared_ptr<br::request>& request) {
    if (!request) return {};
    if (is_connect(*request)) {
        auto h = get_host(*request);
        return h.empty() ? std::string("https://unknown_host_in_connect_tunnel") : "https://" + format_authority(h);
    }
    if (is_absolute_url(request->url)) return request->url;
    auto h = get_host(*request);
    std::string candidate = h.empty() ? std::string() : format_authority(h) + request->url;
    if (candidate.empty()) return "http://unknown_host_in_http_request";
    if (is_absolute_url(candidate)) return candidate;
    return (request->style == br::origin_style ? "https://" : "http://") + candidate;
}

bool is_proxy_request(const std::shared_ptr<br::request>& request) {
    if (!request) throw protocol_error("http::is_proxy_request - passed in request is null");
    if (request->style == br::proxy_style) return true;
    if (request->style == br::origin_style) return false;
    throw protocol_error("http::is_proxy_request - panic request style is not set in the request object");
}

network::target get_target_from_request(const std::shared_ptr<br::request>& request) {
    if (!request) throw protocol_error("http::get_target_from_request - passed in request is null");
    if (request->style == br::origin_style)
        throw protocol_error(
            "http::get_target_from_request - passed in request is not proxy style, getting addr:port pair "
            "from such requests is not supported");
    if (request->style != br::proxy_style)
        throw protocol_error("http::is_proxy_request - panic request style is not set in the request object");
    return is_connect(*request) ? parse_as_proxy_tunnel(request) : parse_as_normal_proxy_request(request);
}

network::target parse_as_normal_proxy_request(const std::shared_ptr<br::request>& request) {
    if (!request) throw protocol_error("http::parse_as_normal_proxy_request - passed in request is null");
    const std::string& url = request->url;
    // The texts of the refusals are made only for a refusal.
    const auto quoted = [&] { return mask_url_passwords(url); };
    const auto cannot = [&] {
        return protocol_error("request_meta - cannot determine the origin address to forward to from URL: " + quoted());
    };
    const uri* u = uri_factory::remembered(url);
    if (!u) throw cannot();
    network::target t{unbracket(u->host), u->port};
    if (t.host.empty())
        throw protocol_error("http::parse_as_normal_proxy_request - parsed address is empty, host: " + quoted());
    if (!iequals(u->scheme, "http") && !iequals(u->scheme, "https"))
        throw protocol_error("http::parse_as_normal_proxy_request - unsupported scheme in URL: " + quoted());
    if (t.port.empty()) t.port = iequals(u->scheme, "https") ? "443" : "80";
    else if (!valid_port(t.port))
        throw protocol_error("http::parse_as_normal_proxy_request - parsed port is invalid, host: " + quoted());
    // The origin is the host as the filters see it; an authority read any other way is refused.
    url_authority a;
    if (!parse_url_authority(url, a)) throw cannot();
    t.host = std::move(a.host);
    return t;
}

network::target parse_as_proxy_tunnel(const std::shared_ptr<br::request>& request) {
    if (!request) throw protocol_error("http::parse_as_proxy_tunnel - passed in request is null");
    std::string address = request->url;
    if (address.empty()) request->headers.get("Host", address);
    const std::string cannot =
        "http::parse_as_proxy_tunnel - cannot parse the origin address from CONNECT tunnel request to: " + address;
    std::string_view a = address;
    std::string_view host, port;
    if (!a.empty() && a.front() == '[') {
        auto close = a.find(']');
        if (close == std::string_view::npos || close + 1 >= a.size() || a[close + 1] != ':')
            throw protocol_error(cannot);
        host = a.substr(1, close - 1);
        port = a.substr(close + 2);
        if (!host.empty() && !is_ipv6(host))
            throw protocol_error("http::parse_as_proxy_tunnel - parsed address is invalid, host: " + address);
    } else {
        auto colon = a.find(':');
        if (colon == std::string_view::npos) throw protocol_error(cannot);
        host = a.substr(0, colon);
        port = a.substr(colon + 1);
        if (!host.empty() && !is_reg_name(host))
            throw protocol_error("http::parse_as_proxy_tunnel - parsed address is invalid, host: " + address);
    }
    if (host.empty()) throw protocol_error("http::parse_as_proxy_tunnel - parsed address is empty, host: " + address);
    if (port.empty()) throw protocol_error("http::parse_as_proxy_tunnel - parsed port is empty, host: " + address);
    if (!valid_port(port))
        throw protocol_error("http::parse_as_proxy_tunnel - parsed port is invalid, host: " + address);
    std::string canonical;
    if (!canonical_host(host, canonical))
        throw protocol_error("http::parse_as_proxy_tunnel - parsed address is invalid, host: " + address);
    return network::target{std::move(canonical), std::string(port)};
}

}  // namespace http
