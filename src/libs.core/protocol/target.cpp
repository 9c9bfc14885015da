#include "libs.core/protocol/target.hpp"

#include <array>

#include <boost/url/grammar/parse.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/ipv6_address_rule.hpp>
#include <boost/url/url_view.hpp>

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

constexpr bool is_unreserved(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

constexpr bool is_sub_delim(char c) noexcept {
    switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
    case ';': case '=':
        return true;
    default:
        return false;
    }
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

form_result try_form(std::string_view form, std::string_view whole, bool is_whole, uri& out) {
    auto parsed = boost::urls::parse_uri(form);
    if (!parsed) return form_result::not_parsed;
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
        if (v.has_authority()) offset += 2 + v.encoded_authority().size();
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

}  // namespace

bool uri_factory::parse(std::string_view url, uri& out) {
    if (url.find("://") == std::string_view::npos) return false;
    // 1. The whole text.
    switch (try_form(url, url, true, out)) {
    case form_result::parsed: return true;
    case form_result::refused: return false;
    case form_result::not_parsed: break;
    }
    // 2. Cut before the first "?", else before the first "&".
    std::string_view c1 = url;
    if (auto q = url.find('?'); q != std::string_view::npos) c1 = url.substr(0, q);
    else if (auto a = url.find('&'); a != std::string_view::npos) c1 = url.substr(0, a);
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
        if (!h.empty()) return h;
    } else if (is_absolute_url(request.url)) {
        uri u;
        if (uri_factory::parse(request.url, u) && !u.host.empty()) return unbracket(u.host);
    }
    const std::string* value = request.headers.find("Host");
    return value ? authority_host(*value) : std::string();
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
    uri u;
    if (!uri_factory::parse(url, u))
        throw protocol_error("request_meta - cannot determine the origin address to forward to from URL: " + url);
    network::target t{unbracket(u.host), u.port};
    if (t.host.empty())
        throw protocol_error("http::parse_as_normal_proxy_request - parsed address is empty, host: " + url);
    if (!iequals(u.scheme, "http") && !iequals(u.scheme, "https"))
        throw protocol_error("http::parse_as_normal_proxy_request - unsupported scheme in URL: " + url);
    if (t.port.empty()) t.port = iequals(u.scheme, "https") ? "443" : "80";
    else if (!valid_port(t.port))
        throw protocol_error("http::parse_as_normal_proxy_request - parsed port is invalid, host: " + url);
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
    return network::target{std::string(host), std::string(port)};
}

}  // namespace http
