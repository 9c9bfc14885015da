#include "libs.core/protocol/canonical.hpp"

#include <array>

#include "include.core/utility/text/text.hpp"
#include "libs.core/protocol/target.hpp"

namespace http {

namespace {

using utility::text::hex_value;

constexpr char upper_hex[] = "0123456789ABCDEF";

void append_escape(std::string& out, unsigned char b) {
    out.push_back('%');
    out.push_back(upper_hex[b >> 4]);
    out.push_back(upper_hex[b & 0xF]);
}

// Escapes of unreserved characters decoded, other escapes in upper case, bytes the part may not
// hold (and a "%" that starts no escape) encoded.
void normalise_escapes(std::string_view in, bool query, std::string& out) {
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (c == '%' && i + 2 < in.size()) {
            const int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
            if (hi >= 0 && lo >= 0) {
                const char decoded = static_cast<char>((hi << 4) | lo);
                if (is_unreserved(decoded)) out.push_back(decoded);
                else append_escape(out, static_cast<unsigned char>(decoded));
                i += 2;
                continue;
            }
        }
        if (is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@' || c == '/' || (query && c == '?'))
            out.push_back(c);
        else
            append_escape(out, static_cast<unsigned char>(c));
    }
}

void drop_last_segment(std::string& out) {
    const auto slash = out.rfind('/');
    out.resize(slash == std::string::npos ? 0 : slash);
}

// RFC 3986 section 5.2.4.
std::string remove_dot_segments(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    while (!in.empty()) {
        if (in.starts_with("../")) {
            in.remove_prefix(3);
        } else if (in.starts_with("./")) {
            in.remove_prefix(2);
        } else if (in.starts_with("/./")) {
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.starts_with("/../")) {
            in.remove_prefix(3);
            drop_last_segment(out);
        } else if (in == "/..") {
            in = "/";
            drop_last_segment(out);
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            const auto next = in.find('/', in.front() == '/' ? 1 : 0);
            const auto segment = in.substr(0, next);
            out.append(segment);
            in.remove_prefix(segment.size());
        }
    }
    return out;
}

using utility::text::to_lower;

std::string_view default_port(std::string_view scheme) {
    if (scheme == "http") return "80";
    if (scheme == "https") return "443";
    if (scheme == "ftp") return "21";
    return {};
}

// The text after the authority of an absolute URL, up to the fragment.
std::string_view after_authority(std::string_view url) {
    const auto sep = url.find("://");
    if (sep == std::string_view::npos) return {};
    const auto end = url.find_first_of("/?#", sep + 3);
    if (end == std::string_view::npos) return {};
    auto rest = url.substr(end);
    return rest.substr(0, rest.find('#'));
}

// The origin-form target an absolute URL asks for (the parser's, which encodes what it refuses).
std::string absolute_target(std::string_view url) {
    if (const uri* u = uri_factory::remembered(url)) return u->target;
    const auto rest = after_authority(url);
    return rest.empty() || rest.front() != '/' ? "/" + std::string(rest) : std::string(rest);
}

// host[:port] of a Host field value: the canonical host (lower case when it has none) and the port.
void host_field(const br::request& request, std::string& host, std::string& port) {
    const std::string* value = request.headers.find("Host");
    if (!value) return;
    const std::string_view v(*value);
    std::string_view h = v, p;
    if (!v.empty() && v.front() == '[') {
        const auto close = v.find(']');
        h = v.substr(0, close == std::string_view::npos ? v.size() : close + 1);
        if (close != std::string_view::npos && close + 1 < v.size() && v[close + 1] == ':') p = v.substr(close + 2);
    } else if (const auto colon = v.find(':'); colon != std::string_view::npos) {
        h = v.substr(0, colon);
        p = v.substr(colon + 1);
    }
    if (!canonical_host(h, host)) host = to_lower(h.size() > 2 && h.front() == '[' ? h.substr(1, h.size() - 2) : h);
    port.assign(p);
}

std::string view_key(const br::request& request) {
    const std::string* host = request.headers.find("Host");
    std::string key;
    key.reserve(request.method.size() + request.url.size() + request.tunnel_host.size() + 24 +
                (host ? host->size() : 0));
    key.append(request.method).append(" ").append(request.url).append("\n");
    if (host) key.append(*host);
    key.append("\n").append(request.tunnel_host).append(":").append(request.tunnel_port);
    key.push_back(request.style == br::origin_style ? 'o' : 'p');
    return key;
}

void build_view(const br::request& request, canonical_view& view) {
    std::string scheme, target;
    if (is_connect(request)) {
        // A tunnel asks for no path: its URL is the scheme and the authority.
        scheme = "https";
        std::string h, p;
        if (parse_connect_authority(request.url, h, p)) {
            view.host = std::move(h);
            view.port = std::move(p);
        } else {
            view.host = get_host(request);
        }
    } else if (request.style != br::origin_style && is_absolute_url(request.url)) {
        url_authority a;
        if (parse_url_authority(request.url, a)) {
            scheme = to_lower(a.scheme);
            view.host = std::move(a.host);
            view.port = std::move(a.port);
        } else {
            scheme = to_lower(request.url.substr(0, request.url.find("://")));
            view.host = get_host(request);
        }
        target = absolute_target(request.url);
    } else {
        // Inside an intercepted tunnel: the URL is the CONNECT target's, whatever Host names.
        scheme = "https";
        std::string field_host, field_port;
        host_field(request, field_host, field_port);
        if (!request.tunnel_host.empty()) {
            view.host = request.tunnel_host;
            view.port = request.tunnel_port;
            if (!field_host.empty() && field_host != view.host) {
                view.inner_host = std::move(field_host);
                view.inner_port = std::move(field_port);
            }
        } else {
            view.host = std::move(field_host);
            view.port = std::move(field_port);
        }
        if (!request.url.empty() && request.url.front() == '/') {
            auto t = std::string_view(request.url);
            target.assign(t.substr(0, t.find('#')));
        } else if (is_absolute_url(request.url)) {
            target = absolute_target(request.url);
        } else {
            target = request.url;
        }
    }
    // A port of leading zeros is the same port.
    while (view.port.size() > 1 && view.port.front() == '0') view.port.erase(0, 1);
    if (view.host.empty()) return;
    view.url = canonical_url(scheme, view.host, view.port, target);
    if (!view.inner_host.empty()) view.inner_url = canonical_url(scheme, view.inner_host, view.port, target);
    view.match_url = matching_url(view.url);
    if (!view.inner_url.empty()) view.inner_match_url = matching_url(view.inner_url);
}

}  // namespace

std::string normalised_target(std::string_view target) {
    target = target.substr(0, target.find('#'));
    if (target.empty() || target.front() != '/') return std::string(target);
    const auto q = target.find('?');
    const auto path = target.substr(0, q);
    std::string escaped;
    escaped.reserve(target.size());
    normalise_escapes(path, false, escaped);
    std::string out = remove_dot_segments(escaped);
    if (out.empty()) out = "/";
    if (q != std::string_view::npos) {
        out.push_back('?');
        normalise_escapes(target.substr(q + 1), true, out);
    }
    return out;
}

std::string collapsed_target(std::string_view normalised) {
    std::string out;
    out.reserve(normalised.size());
    const auto q = normalised.find('?');
    const auto path = normalised.substr(0, q);
    for (std::size_t i = 0; i < path.size(); ++i)
        if (path[i] != '/' || out.empty() || out.back() != '/') out.push_back(path[i]);
    if (q != std::string_view::npos) out.append(normalised.substr(q));
    return out;
}

std::string canonical_url(std::string_view scheme, std::string_view host, std::string_view port,
                          std::string_view target) {
    std::string out = to_lower(scheme);
    const bool with_port = !port.empty() && port != default_port(out);
    out.append("://").append(format_authority(host, with_port ? port : std::string_view()));
    if (!target.empty()) out.append(collapsed_target(normalised_target(target)));
    return out;
}

namespace {

// Whether `key` is view_key(request), read piece by piece: the filters ask for the view many times
// per request, and building the key for each look would copy the URL every time.
bool same_key(const br::request& request, std::string_view key) {
    const auto take = [&key](std::string_view piece) {
        if (key.size() < piece.size() || key.substr(0, piece.size()) != piece) return false;
        key.remove_prefix(piece.size());
        return true;
    };
    const std::string* host = request.headers.find("Host");
    const char style = request.style == br::origin_style ? 'o' : 'p';
    return take(request.method) && take(" ") && take(request.url) && take("\n") &&
           take(host ? std::string_view(*host) : std::string_view()) && take("\n") && take(request.tunnel_host) &&
           take(":") && take(request.tunnel_port) && take(std::string_view(&style, 1)) && key.empty();
}

}  // namespace

namespace {

bool is_hex(char c) { return hex_value(c) >= 0; }

bool is_lower_hex_letter(char c) { return c >= 'a' && c <= 'f'; }

bool never_raw(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x80 || b <= 0x20 || b == 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '`' ||
           c == '{' || c == '}';
}

bool is_repetition(char c) { return c == '*' || c == '+' || c == '?' || c == '{'; }

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Copies a character class from its "[" at `i`, leaving `i` on its closing "]". A "]" right after
// "[" or "[^" is a member, "\" escapes the next byte, and "[:name:]" is a named class.
void copy_class(std::string_view in, std::size_t& i, std::string& out) {
    out.push_back(in[i++]);
    if (i < in.size() && in[i] == '^') out.push_back(in[i++]);
    if (i < in.size() && in[i] == ']') out.push_back(in[i++]);
    while (i < in.size()) {
        const char c = in[i];
        if (c == ']') {
            out.push_back(c);
            return;
        }
        if (c == '\\' && i + 1 < in.size()) {
            out.append(in.substr(i, 2));
            i += 2;
            continue;
        }
        if (c == '[' && i + 1 < in.size() && in[i + 1] == ':') {
            const auto end = in.find(":]", i + 2);
            if (end != std::string_view::npos) {
                out.append(in.substr(i, end + 2 - i));
                i = end + 2;
                continue;
            }
        }
        out.push_back(c);
        ++i;
    }
    --i;  // unclosed: the compiler refuses it; nothing more to rewrite
}

}  // namespace

canonical_rule canonical_rule_text(std::string_view in, rule_syntax syntax, bool case_sensitive) {
    canonical_rule r;
    r.text.reserve(in.size());
    const bool regex = syntax == rule_syntax::regex;
    bool quoted = false;  // inside "\Q…\E", where every byte stands for itself
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (regex && c == '\\' && i + 1 < in.size()) {
            const char next = in[i + 1];
            if (quoted) {
                if (next == 'E') quoted = false;
                if (next == 'E' || next == '\\') {
                    r.text.append(in.substr(i, 2));
                    ++i;
                    continue;
                }
            } else if (next != '%') {
                if (next == 'Q') quoted = true;
                r.text.append(in.substr(i, 2));
                ++i;
                continue;
            } else {
                ++i;  // "\%" is a plain "%": read on as one
            }
        } else if (regex && !quoted && c == '[') {
            copy_class(in, i, r.text);
            continue;
        } else if (c != '%') {
            // A literal rule's bytes that a URL may not hold raw are written as the canonical URL
            // writes them; EasyList's own marks ("^", "|") stay.
            if (!regex && never_raw(c)) append_escape(r.text, static_cast<unsigned char>(c));
            else r.text.push_back(c);
            continue;
        }
        if (in[i] != '%') {
            r.text.push_back(in[i]);
            continue;
        }
        // A literal "%" at i.
        const bool escape = i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2]);
        if (!escape) {
            // Canonical URLs write every "%" that starts no escape as "%25": a "%" followed by a byte
            // that is a plain letter or digit and no hex digit is never in one.
            const auto plain = [&](std::size_t at) {
                if (at >= in.size()) return false;
                const char x = in[at];
                return regex ? is_ascii_alnum(x) && !is_hex(x) : x != '*' && !is_hex(x);
            };
            const bool one_hex = i + 1 < in.size() && is_hex(in[i + 1]);
            if (r.dead.empty() && (plain(i + 1) || (one_hex && plain(i + 2))))
                r.dead = "'%' that starts no escape (requests carry it as %25)";
            r.text.push_back('%');
            continue;
        }
        const char h1 = in[i + 1], h2 = in[i + 2];
        const auto byte = static_cast<char>((hex_value(h1) << 4) | hex_value(h2));
        const bool unreserved = is_unreserved(byte);
        const bool lower = is_lower_hex_letter(h1) || is_lower_hex_letter(h2);
        if (regex && !quoted && i + 3 < in.size() && is_repetition(in[i + 3])) {
            // A repetition of the last digit: the escape cannot be rewritten without changing it.
            if (r.dead.empty() && (unreserved || (lower && case_sensitive))) {
                std::string carried;
                if (unreserved) carried.assign(1, byte);
                else append_escape(carried, static_cast<unsigned char>(byte));
                r.dead = "the escape %" + std::string(in.substr(i + 1, 2)) +
                         " before a repetition cannot be rewritten (requests carry it as " + carried + ")";
            }
            r.text.append(in.substr(i, 3));
            i += 2;
            continue;
        }
        if (unreserved) {
            if (regex && !quoted && byte == '.') r.text.push_back('\\');
            r.text.push_back(byte);
        } else {
            append_escape(r.text, static_cast<unsigned char>(byte));
        }
        i += 2;
    }
    return r;
}

std::string matching_url(std::string_view url) {
    const auto sep = url.find("://");
    if (sep == std::string_view::npos) return {};
    const auto start = url.find_first_of("/?", sep + 3);
    if (start == std::string_view::npos || url[start] != '/') return {};
    const auto query = url.find('?', start);
    const auto path = url.substr(start, query == std::string_view::npos ? std::string_view::npos : query - start);
    if (path.find(';') == std::string_view::npos && path.find("%5C") == std::string_view::npos &&
        path.find("%2F") == std::string_view::npos)
        return {};
    // Separators first, so that "a;x%2Fb" keeps its "b" segment.
    std::string separated;
    separated.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%' && i + 2 < path.size() && (path.substr(i, 3) == "%5C" || path.substr(i, 3) == "%2F")) {
            separated.push_back('/');
            i += 2;
        } else {
            separated.push_back(path[i]);
        }
    }
    std::string bare;
    bare.reserve(separated.size());
    bool in_parameters = false;
    for (const char c : separated) {
        if (c == '/') in_parameters = false;
        else if (c == ';') in_parameters = true;
        if (!in_parameters) bare.push_back(c);
    }
    std::string out(url.substr(0, start));
    std::string dotless = remove_dot_segments(bare);
    if (dotless.empty()) dotless = "/";
    for (const char c : dotless)
        if (c != '/' || out.back() != '/') out.push_back(c);
    if (query != std::string_view::npos) out.append(url.substr(query));
    if (out == url) return {};
    return out;
}

std::shared_ptr<const canonical_view> request_view(const br::request& request) {
    // Each filter asks for the view many times in a row: the request keeps it.
    if (request.view && same_key(request, request.view_source)) return request.view;
    std::string key = view_key(request);
    auto view = std::make_shared<canonical_view>();
    build_view(request, *view);
    request.view = view;
    request.view_source = std::move(key);
    return view;
}

}  // namespace http
