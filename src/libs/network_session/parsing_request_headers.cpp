#include <charconv>

#include "include.core/records/proxy_error.hpp"
#include "include.core/utility/ip/ip.hpp"
#include "include.core/utility/net/local_addresses.hpp"
#include "include.core/utility/text/text.hpp"

#include "libs.core/protocol/canonical.hpp"
#include "libs.core/protocol/factory.hpp"
#include "libs.core/protocol/target.hpp"
#include "libs.core/br/step_probe.hpp"
#include "libs/network_session/processor.hpp"
#include "libs/network_session/states.hpp"
#include "libs/perf/counters.hpp"
#include "libs/network_session/pooled.hpp"

namespace network {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// chunked must be the last coding of the list; anything else cannot be framed.
bool chunked_last(std::string_view value) {
    const auto comma = value.rfind(',');
    const auto last = trim(comma == std::string_view::npos ? value : value.substr(comma + 1));
    return http::detail::iequals(last, "chunked");
}

bool port_number(std::string_view port, unsigned& out) {
    if (!http::valid_port(port)) return false;
    unsigned v = 0;
    for (char c : port) v = v * 10 + unsigned(c - '0');
    out = v;
    return true;
}

// The local addresses a wildcard listener answers on: loopback and the interfaces' addresses.
bool is_local_address(const std::string& host) {
    if (host == "::1") return true;
    utility::ip::address_v4 a;
    if (!utility::ip::convert_v4(host, a)) return false;
    if ((a.to_uint() >> 24) == 127) return true;
    return utility::net::local_addresses().contains(a);
}

// The CONNECT host in the one form every decision compares.
std::string tunnel_host(const std::string& host) {
    std::string out;
    if (http::canonical_host(host, out)) return out;
    return utility::text::ascii_lower(host);
}

}  // namespace

const char* const proxy_itself_text = "The proxy does not forward requests to itself.";

bool is_own_listener(const listener_config& settings, std::string_view host, std::string_view port) {
    if (!settings.listening) return false;
    unsigned wanted = 0;
    if (!port_number(port, wanted)) return false;
    std::string target;
    if (!http::canonical_host(host, target)) target = std::string(host);
    // Connecting to the unspecified address reaches this machine.
    const bool unspecified = target == "0.0.0.0" || target == "::";
    for (const auto& l : *settings.listening) {
        unsigned listening_port = 0;
        if (!port_number(l.port, listening_port) || listening_port != wanted) continue;
        if (unspecified) return true;
        std::string address;
        if (!http::canonical_host(l.address, address)) address = l.address;
        if (address == target) return true;
        if ((address == "0.0.0.0" || address == "::") && is_local_address(target)) return true;
    }
    return false;
}

std::string body_kind_to_string(body_kind kind) {
    switch (kind) {
        case body_kind::no_body: return "no_body";
        case body_kind::fixed_body: return "fixed_body";
        case body_kind::chuncked_body: return "chuncked_body";
        case body_kind::streamed_body: return "streamed_body";
        default: return "unknown_body";
    }
}

std::string find_header(const http::headers& headers, std::string_view name) {
    const auto* v = headers.find(name);
    return v ? *v : std::string();
}

body_info body_present(const br::request& request) {
    const auto length = find_header(request.headers, "Content-Length");
    if (!length.empty()) {
        std::uint64_t size = 0;
        const auto* end = length.data() + length.size();
        const auto [ptr, ec] = std::from_chars(length.data(), end, size);
        if (ec != std::errc() || ptr != end || length.front() == '-' || length.front() == '+')
            throw proxy_error("body_present - Content-Length is not a number: " + length);
        if (size != 0) return {body_kind::fixed_body, size};
        return {request.method == "CONNECT" ? body_kind::no_body : body_kind::fixed_body, 0};
    }
    const auto coding = find_header(request.headers, "Transfer-Encoding");
    if (coding.empty()) return {body_kind::no_body, 0};
    if (chunked_last(coding)) return {body_kind::chuncked_body, 0};
    throw proxy_error("body_present - unknown Transfer-Encoding: " + coding);
}

namespace {

// A transaction that pinned a newer generation than the one the connection's policy came from has the
// policy chosen again there, from the connection's own identity, before anything asks it.
void with_current_policy(const session_ptr& s, const transaction& tx, std::function<void()> next) {
    if (!tx.policy_outdated()) {
        next();
        return;
    }
    OSTRANY_SESSION_DEBUG(tx, "the configuration was reloaded since the policy was chosen, choosing it again");
    steps::choose_policy(s, tx.flow().generation, std::move(next));
}

}  // namespace

parsing_request_headers::parsing_request_headers(session_ptr hold, const session_services& services,
                                                 const origin_side& origin, transaction& tx)
    : hold_(std::move(hold)), services_(services), origin_(origin), tx_(tx) {}

void parsing_request_headers::parse(const std::string& data) {
    OSTRANY_SESSION_DEBUG(services_, "client >>> " + mask_credentials(data));
    auto& flow = tx_.flow();
    auto& timings = flow.timings;
    timings.ttfbc.start = timings.ttfbc.end = flow_timings::now();

    const auto extent = find_request_head(data);
    if (!extent.complete) throw proxy_error("split_data - cannot split header");
    const std::string_view head(data.data(), extent.size);
    std::string rest = data.substr(extent.size);

    timings.parse.start = timings.parse.end = flow_timings::now();
    std::int32_t failed_line = 0;
    std::string failure;
    {
        stamp_timing_end parse_end(timings.parse);
        // Every filter step of this transaction reads this generation, whatever a reload does meanwhile.
        tx_.pin_generation();
        try {
            failed_line = __LINE__;
            auto request = make_pooled<br::request>();
            http::factory::construct_request_head(head, style(), request);
            // Inside an intercepted tunnel the filters judge the host the tunnel was opened to.
            if (style() == br::origin_style) {
                request->tunnel_host = tunnel_host(origin_.target().host);
                request->tunnel_port = origin_.target().port;
            }
            // Nothing is judged before the head is known to name a host every reader takes alike.
            validate(*request);
            (void)http::request_view(*request);
            const auto engines = tx_.engines();
            {
                br::step_probe::timer held;
                request->categories = detect_categories(engines, *request);
            }
            {
                br::step_probe::timer held;
                request->app = detect_app(engines, flow.meta, *request);
            }
            perf::client::request_received();
            if (http::is_connect(*request)) perf::client::tunnel_request();
            if (flow.style == br::proxy_style && services_.debugging())
                services_.debugger->select_by_host(http::get_host(*request));
            flow.request = std::move(request);
        } catch (const std::exception& e) {
            const char* what = e.what();
            failure = "parsing_request_headers(" + std::to_string(failed_line) + ") - error: " +
                      ((what && *what) ? what : "none") + "; data to parse: " + mask_credentials(data);
        }
    }
    if (!failure.empty()) {
        steps::fail_plain_request(hold_, 400, failure);
        return;
    }
    next_step(std::move(rest));
}

parsing_proxy_request_headers::parsing_proxy_request_headers(session_ptr hold, const session_services& services,
                                                             const origin_side& origin, transaction& tx)
    : parsing_request_headers(std::move(hold), services, origin, tx) {
    OSTRANY_SESSION_DEBUG(services_, "constructed");
}

std::int32_t parsing_proxy_request_headers::style() const { return br::proxy_style; }

void parsing_proxy_request_headers::validate(const br::request& request) { validate_proxy_request(request); }

void validate_proxy_request(const br::request& request) {
    // A request on the proxy port names its origin: an absolute URL, or the target of a CONNECT.
    if (!http::is_connect(request) && !http::is_absolute_url(request.url))
        throw std::runtime_error("The browser sent the proxy a request for '" + request.url +
                                 "', which is not an absolute URL. Requests to the proxy must name the origin "
                                 "server with an absolute http:// URL or use CONNECT tunnels. Connection between the "
                                 "browser and the proxy will now be terminated.");
    if (http::detail::istarts_with(request.url, "https://"))
        throw std::runtime_error(
            "The browser sent the proxy a https:// style url. This is not supported. To establish connections to "
            "HTTPS sites, use CONNECT tunnels. Connection between the browser and the proxy will now be terminated.");
    // The origin is read once, strictly: a target that other readers (the resolver, the filters, the
    // origin) could read as another host or port is refused here.
    std::string host, port;
    if (http::is_connect(request)) {
        std::string address = request.url;
        if (address.empty()) request.headers.get("Host", address);
        if (!http::parse_connect_authority(address, host, port))
            throw std::runtime_error(
                "The browser asked the proxy to establish a CONNECT tunnel to '" + address +
                "', which is not a valid origin address. The host must be a name, an IPv4 address or an IPv6 "
                "address in brackets, and the port a number from 1 to 65535. Connection between the browser and "
                "the proxy will now be terminated.");
    } else {
        http::url_authority authority;
        if (!http::detail::istarts_with(request.url, "http://"))
            throw std::runtime_error("The browser sent the proxy a request for '" + request.url +
                                     "', whose scheme is not supported. Requests to the proxy must use http:// URLs "
                                     "or CONNECT tunnels. Connection between the browser and the proxy will now be "
                                     "terminated.");
        if (!http::parse_url_authority(request.url, authority))
            throw std::runtime_error(
                "The browser sent the proxy a request for '" + request.url +
                "', whose origin server address is not valid. The host must be a name, an IPv4 address or an IPv6 "
                "address in brackets, and the port a number from 1 to 65535. Connection between the browser and the "
                "proxy will now be terminated.");
    }
    const auto body = body_present(request);
    if (request.method == "CONNECT" && body.kind != body_kind::no_body)
        throw std::runtime_error(
            "Browser asked the proxy to establish the CONNECT tunnel to remote origin server. Unfortunately the "
            "request contains '" +
            body_kind_to_string(body.kind) + "' of '" + std::to_string(body.size) +
            "' bytes. According to RFC 7230 (3.3) CONNECT tunnel request shall not contain a body. This tunnel "
            "cannot be established, connection between the browser and the proxy will now be terminated.");
}

void parsing_proxy_request_headers::next_step(std::string rest) {
    // A request to the proxy's own listener would come back as a new connection, and so on.
    const auto target = http::get_target_from_request(tx_.flow().request);
    if (is_own_listener(*services_.settings, target.host, target.port)) {
        steps::fail_plain_request(hold_, 400, proxy_itself_text);
        return;
    }
    with_current_policy(hold_, tx_, [s = hold_, rest = std::move(rest)]() mutable {
        steps::check_authentication(s, std::move(rest));
    });
}

parsing_origin_request_headers::parsing_origin_request_headers(session_ptr hold, const session_services& services,
                                                               const origin_side& origin, transaction& tx)
    : parsing_request_headers(std::move(hold), services, origin, tx) {
    OSTRANY_SESSION_DEBUG(services_, "constructed");
}

std::int32_t parsing_origin_request_headers::style() const { return br::origin_style; }

void parsing_origin_request_headers::validate(const br::request& request) { validate_origin_request(request); }

void validate_origin_request(const br::request& request) {
    if (request.method == "CONNECT")
        throw std::runtime_error(
            "The browser sent the proxy a CONNECT tunnel request within the origin style connection.This is not "
            "supported. Connection between the browser and the proxy will now be terminated.");
    body_present(request);
    if (http::is_absolute_url(request.url)) {
        // An absolute URL inside the tunnel is the tunnel's own request only when it names the tunnel's
        // origin; any other would be judged as one site and sent to another.
        http::url_authority a;
        unsigned port = 0, tunnel_port = 0;
        const bool parsed = http::parse_url_authority(request.url, a);
        if (!parsed || !http::detail::iequals(a.scheme, "https") || request.tunnel_host.empty() ||
            a.host != request.tunnel_host || !port_number(a.port.empty() ? "443" : a.port, port) ||
            !port_number(request.tunnel_port, tunnel_port) || port != tunnel_port)
            throw std::runtime_error("The browser sent the proxy a request for '" + http::mask_url_passwords(request.url) +
                                     "' within the tunnel to '" +
                                     http::format_authority(request.tunnel_host, request.tunnel_port) +
                                     "', which names another origin server. Connection between the browser and the "
                                     "proxy will now be terminated.");
    } else if (request.url.empty() || request.url.front() != '/') {
        throw std::runtime_error("The browser sent the proxy a request for '" + request.url +
                                 "' within the tunnel, which is neither a path nor an absolute URL. Connection "
                                 "between the browser and the proxy will now be terminated.");
    }
    // The filters read the host of this field; one they could read otherwise is refused.
    if (const auto* value = request.headers.find("Host"); value && !value->empty()) {
        std::string host;
        if (!http::canonical_host(value->front() == '[' ? value->substr(0, value->find(']') + 1)
                                                        : value->substr(0, value->find(':')),
                                  host))
            throw std::runtime_error("The browser sent the proxy a Host field '" + *value +
                                     "' that does not name a valid host. Connection between the browser and the "
                                     "proxy will now be terminated.");
    }
}

void parsing_origin_request_headers::next_step(std::string rest) {
    with_current_policy(hold_, tx_, [s = hold_, rest = std::move(rest)]() mutable {
        steps::scan_origin_request_head(s, std::move(rest));
    });
}

}  // namespace network
