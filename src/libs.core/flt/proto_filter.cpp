#include "libs.core/flt/proto_filter.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <set>

#include "include.core/utility/text/text.hpp"
#include "libs.core/flt/httpb/engine.hpp"
#include "libs.core/flt/request_host.hpp"
#include "libs.core/protocol/target.hpp"

namespace http {

namespace {

host_port parsed_pair(std::string_view text, std::string_view error) {
    uri u;
    if (!uri_factory::parse(text, u)) throw protocol_error(std::string(error) + std::string(text));
    return {std::move(u.host), std::move(u.port), std::move(u.scheme)};
}

}  // namespace

host_port get_host_from_header(const br::request& request) {
    std::string value;
    if (!request.headers.get("Host", value) || value.empty()) return {};
    return parsed_pair("http://" + value + "/", "http::get_host_from_header - cannot parse the Host header: ");
}

host_port get_host_from_url(const br::request& request) {
    if (request.style != br::proxy_style) return {};
    if (is_connect(request))
        return parsed_pair("https://" + request.url + "/",
                           "http::get_host_from_url - cannot parse URL constructed from CONNECT address: ");
    return parsed_pair(request.url, "http::get_host_from_url - cannot parse the proxy style URL: ");
}

}  // namespace http

namespace flt::proto {

namespace {

std::string_view unbracketed(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

std::string default_port(std::string_view scheme) {
    const std::string s = utility::text::to_lower(scheme);
    if (s == "https") return "443";
    if (s == "ftp") return "21";
    return "80";
}

// The port of a proxy-style request's URL as written: read by the strict authority reader, which
// takes every authority the session lets through at a fraction of the full parse's cost; anything it
// refuses gets the full parse (and its error).
std::string url_port(const br::request& request) {
    if (http::is_connect(request)) {
        std::string host, port;
        if (http::parse_connect_authority(request.url, host, port)) return port;
    } else if (http::url_authority a; http::parse_url_authority(request.url, a)) {
        return std::move(a.port);
    }
    return http::get_host_from_url(request).port;
}

}  // namespace

bool is_ipv6_text(std::string_view text) {
    text = unbracketed(text);
    if (text.find('\0') != std::string_view::npos || text.find(':') == std::string_view::npos) return false;
    std::string address(text.substr(0, text.find('%')));
    if (const auto zone = text.find('%'); zone != std::string_view::npos) {
        const auto id = text.substr(zone + 1);
        if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
    }
    in6_addr a;
    return inet_pton(AF_INET6, address.c_str(), &a) == 1;
}

filter0::filter0(const rule& r) : base_filter<filter0>(true), engine_(httpb::factory(r)), rule_(r) {}

bool filter0::is_numeric(std::string_view host) const {
    utility::ip::address_v4 a;
    return utility::ip::parse_v4(parser_, host, a) || is_ipv6_text(host);
}

verdict filter0::check_request(const std::shared_ptr<flt::engines>& engines, const scan_context& context,
                               const std::shared_ptr<br::request>& request) const {
    if (!engines || !request || !active()) return empty_verdict();
    return timed([&] {
        if (!context.allows(filter_proto)) return empty_verdict();
        verdict v = check_destination(request);
        if (v.action == action::block) return v;
        return check_protocol(*request);
    });
}

verdict filter0::check_destination(const std::shared_ptr<br::request>& request) const {
    // Only the parts some entry can match are built: most policies list few kinds of entries, or none.
    const httpb::reads looks = engine_->looks_at();
    if (!looks.any()) return empty_verdict();
    const auto held = http::request_view(*request);
    const auto& view = *held;
    httpb::query q;
    // Patterns ignore case; the lists were lower-cased at load.
    if (std::string ua; looks.agents && request->headers.get("User-Agent", ua))
        q.user_agent = utility::text::ascii_lower(std::move(ua));
    // Inside a tunnel whose inner Host names another host, both hosts and both URLs are judged.
    for (int round = 0; round < 2; ++round) {
        const std::string& host = round == 0 ? view.host : view.inner_host;
        if (round == 1 && host.empty()) break;
        q.host = host;
        q.ipv4.clear();
        q.ipv6.clear();
        if (looks.urls) q.url = utility::text::to_lower(round == 0 ? view.url : view.inner_url);
        if (looks.addresses) {
            if (utility::ip::address_v4 a; utility::ip::parse_v4(parser_, q.host, a))
                q.ipv4.insert(q.host);
            else if (is_ipv6_text(q.host))
                q.ipv6.insert(std::string(unbracketed(q.host)));
        }
        auto found = engine_->match(q);
        if (found.empty() && looks.urls) {
            // The URL as servers that decode before routing read it blocks as well.
            const std::string& decoded = round == 0 ? view.match_url : view.inner_match_url;
            if (!decoded.empty()) {
                httpb::query alternate;
                alternate.url = utility::text::to_lower(decoded);
                found = engine_->match(alternate);
            }
        }
        if (!found.empty()) return block_verdict(filter_proto, std::move(found), q.host);
    }
    return empty_verdict();
}

verdict filter0::check_protocol(const br::request& request) const {
    const bool proxy = request.style == br::proxy_style;
    if (!proxy && request.style != br::origin_style)
        throw http::protocol_error("http::is_proxy_request - panic request style is not set in the request object");
    const bool tunnel = !proxy && !request.tunnel_host.empty();
    // The full URL parse only where a host is compared; the port check alone reads the authority.
    const bool fronting = rule_.block_domain_fronting && (proxy || tunnel);
    const auto u = proxy && fronting ? http::get_host_from_url(request) : http::host_port{};
    if (fronting) {
        const auto h = http::get_host_from_header(request);
        // Inside a tunnel the inner Host is compared with the CONNECT target.
        const std::string target_host = proxy ? u.host : request.tunnel_host;
        const std::string target_port = proxy ? u.port : request.tunnel_port;
        const std::string scheme = proxy ? u.scheme : std::string("https");
        std::string a, b;
        if (!http::canonical_host(target_host, a)) a = utility::text::to_lower(target_host);
        if (!http::canonical_host(h.host, b)) b = utility::text::to_lower(h.host);
        // Letter case and a port left at the scheme's default make no other destination; a tunnel's
        // request without Host names nothing else.
        const std::string fallback = default_port(scheme);
        const bool hosts_differ = a != b && !(tunnel && h.host.empty());
        const bool ports_differ = !(tunnel && h.host.empty()) &&
                                  (target_port.empty() ? fallback : target_port) != (h.port.empty() ? fallback : h.port);
        if (hosts_differ || ports_differ)
            return block_verdict(filter_proto, "domain_fronting",
                                 target_host + ":" + target_port + " != " + h.host + ":" + h.port);
    }
    if (rule_.block_numeric_addrs) {
        // Every spelling of an address ("2130706433", "0x7f000001", "127.1", "127.0.0.1.") is judged
        // in its canonical form.
        const auto held = http::request_view(request);
        const auto& view = *held;
        std::set<std::string> candidates{view.host};
        if (!view.inner_host.empty()) candidates.insert(view.inner_host);
        if (proxy) {
            std::string field_host, canonical;
            if (const auto* value = request.headers.find("Host"); value && !value->empty()) {
                field_host = http::authority_host(*value);
                candidates.insert(http::canonical_host(field_host, canonical) ? canonical : field_host);
            }
        }
        for (const auto& c : candidates)
            if (!c.empty() && is_numeric(c)) return block_verdict(filter_proto, "numeric_addr", std::string(unbracketed(c)));
    }
    if (proxy) {
        const std::string written = url_port(request);
        if (http::is_connect(request)) {
            const std::string port = written.empty() ? "443" : written;
            if (!(rule_.https_ports.empty() && port == "443") && !rule_.https_ports.contains(port))
                return block_verdict(filter_proto, "https_port_disallowed", port);
        } else {
            const std::string port = written.empty() ? "80" : written;
            if (!(rule_.http_ports.empty() && port == "80") && !rule_.http_ports.contains(port))
                return block_verdict(filter_proto, "http_port_disallowed", port);
        }
    }
    return empty_verdict();
}

verdict filter0::check_endpoints(const std::shared_ptr<flt::engines>& engines, const scan_context& context,
                                 const std::shared_ptr<br::request>& request,
                                 const std::vector<std::string>& addresses) const {
    if (!engines || !request || !active()) return empty_verdict();
    return timed([&] {
        if (!context.allows(filter_proto) || !engine_->looks_at().addresses) return empty_verdict();
        httpb::query q;
        for (const auto& text : addresses) {
            utility::ip::address_v4 a;
            if (utility::ip::parse_v4(parser_, text, a))
                q.ipv4.insert(text);
            else if (is_ipv6_text(text))
                q.ipv6.insert(std::string(unbracketed(text)));
        }
        if (q.ipv4.empty() && q.ipv6.empty()) return empty_verdict();
        auto found = engine_->match(q);
        if (found.empty()) return empty_verdict();
        return block_verdict(filter_proto, std::move(found), "endpoint addr of " + request_host(*request));
    });
}

std::shared_ptr<filter0> factory(const rule& r) { return std::make_shared<filter0>(r); }

}  // namespace flt::proto
