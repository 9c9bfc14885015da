// The origin connector: the origin's addresses from the DNS cache or the system resolver, the scan of
// those addresses, then batches of parallel connects until one succeeds or the time is up.
#include <algorithm>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <spdlog/spdlog.h>

#include "include.core/records/proxy_error.hpp"
#include "include.core/utility/ip/text.hpp"
#include "include.core/utility/log/rate_limit.hpp"
#include "libs.core/app/engine.hpp"
#include "libs.core/br/filter.hpp"
#include "libs.core/flt/engines.hpp"
#include "libs.core/protocol/target.hpp"
#include "libs.core/br/policy.hpp"
#include "libs/network_origin/connector.hpp"
#include "libs/network_server/lookups.hpp"
#include "libs/network_server/resolver.hpp"
#include "libs/network_session/filter_steps.hpp"
#include "libs/network_session/road.hpp"
#include "libs/network_session/steps.hpp"
#include "libs/perf/counters.hpp"

namespace network {

namespace {

using tcp = boost::asio::ip::tcp;

const char* text_of(const std::exception& e) {
    const char* w = e.what();
    return (w && *w) ? w : "<not specified>";
}

std::uint64_t elapsed_100ns(const timing_pair& pair) {
    return pair.end > pair.start ? static_cast<std::uint64_t>(pair.end - pair.start) / 100 : 0;
}

constexpr std::size_t parallel_max = 8;

}  // namespace

std::string join_addresses(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) out += ", ";
        out += texts[i];
    }
    return out + "]";
}

void start_timing(timing_pair& pair) { pair.start = pair.end = flow_timings::now(); }

std::string run_endpoints_app_detector(const std::shared_ptr<flt::engines>& engines, const flow_meta&,
                                       const std::shared_ptr<br::request>& request,
                                       const std::vector<std::string>& addresses) {
    if (!request || !engines || !engines->apps) return {};
    app::query q;
    q.host = http::get_host(request);
    q.addresses = addresses;
    return engines->apps->detect(q).app;
}

origin_connector::origin_connector(session_ptr hold, const session_services& services, origin_side& origin,
                                   transaction& tx)
    : hold_(std::move(hold)), services_(services), origin_(origin), tx_(tx) {
    OSTRANY_SESSION_DEBUG(services_, "constructor");
}

std::vector<std::string> origin_connector::collect_endpoint_addresses(const endpoint_list& list) {
    std::vector<std::string> out;
    out.reserve(list.size());
    for (const auto& e : list) out.push_back(utility::ip::text_of(e.address()));
    return out;
}

namespace {
// How many addresses one batch connects to at once.
std::size_t batch_of(const session_services& services) {
    const auto configured = services.settings->origin.parallel_n;
    return configured < 1 ? 1 : std::min<std::size_t>(static_cast<std::size_t>(configured), parallel_max);
}
}  // namespace

connect_info origin_connector::make_connect_info(const session_services& services, endpoint_list& list) {
    const std::size_t n = batch_of(services);
    if (list.size() > n) list.resize(n);
    connect_info info;
    info.endpoints = list;
    for (std::size_t i = 0; i < list.size(); ++i)
        info.sockets.push_back(std::make_shared<tcp_socket>(*services.strand));
    return info;
}

void origin_connector::connect(network::target target, connection_action action, std::string extra) {
    if (target.host.empty() || target.port.empty()) throw OSTRANY_PROXY_ERROR("addr/port invalid");
    if (!services_.lookups) throw OSTRANY_PROXY_ERROR("lookups is null");
    target_ = std::move(target);
    action_ = action;
    extra_ = std::move(extra);

    if (services_.resolver) {
        auto cached = services_.resolver->lookup(target_.host, target_.port);
        if (!cached.empty()) {
            connect_endpoints(cached);
            return;
        }
    }
    start_timing(tx_.flow().timings.resolve);
    if (!dns_timer_) dns_timer_.emplace(*services_.strand);
    dns_timer_->expires_after(services_.limits.dns);
    dns_timer_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        try {
            self->handle_dns_time_limit(ec);
        } catch (const std::exception& e) {
            static utility::log::rate_limit limit;
            if (std::uint64_t held = 0; limit.admit(held))
                spdlog::error("origin_connector::handle_dns_time_limit - ignoring unexpected exception {}{}", text_of(e),
                              utility::log::suppressed_note(held));
        }
    });
    // Runs on a look-up thread; the answer comes back on the session's strand. It holds the connector
    // only weakly: the timer holds it while the session waits, and a look-up that outlives the wait
    // (a name server that never answers) must not keep the session.
    services_.lookups->resolve(
        target_.host, target_.port, *services_.strand,
        [weak = weak_from_this()](const boost::system::error_code& ec, endpoint_list results) {
            const auto self = weak.lock();
            if (!self) return;
            try {
                self->handle_resolve(ec, results);
            } catch (const std::exception& e) {
                static utility::log::rate_limit limit;
                if (std::uint64_t held = 0; limit.admit(held))
                    spdlog::error("origin_connector::handle_resolve - ignoring unexpected exception {}{}", text_of(e),
                                  utility::log::suppressed_note(held));
            }
        });
}

void origin_connector::reconnect(std::function<void()> then) {
    const auto& request = tx_.flow().request;
    origin_.drop();
    then_ = std::move(then);
    if (request->style == br::proxy_style) {
        connect(target_factory::parse(request), connection_action::plain_origin, std::string());
        return;
    }
    // Inside an intercepted tunnel: the tunnel's target, whatever the inner request names.
    OSTRANY_SESSION_DEBUG(services_, "connecting to the tunnel's target again");
    connect(origin_.target(), connection_action::secure_reconnect, std::string());
}

void origin_connector::handle_dns_time_limit(const boost::system::error_code& error) {
    if (error || resolved_) return;
    OSTRANY_SESSION_DEBUG(services_, "name resolution ran out of time");
    // The system resolver cannot be interrupted; its late answer is ignored.
    handle_resolve(boost::asio::error::timed_out, {});
}

void origin_connector::handle_resolve(const boost::system::error_code& error, const endpoint_list& results) {
    if (resolved_) return;
    resolved_ = true;
    if (dns_timer_) dns_timer_->cancel();
    auto& timing = tx_.flow().timings.resolve;
    timing.end = flow_timings::now();
    perf::dns::resolved(!error && !results.empty(), elapsed_100ns(timing));

    if (!error && !results.empty()) {
        const endpoint_list& list = results;
        if (services_.resolver) services_.resolver->store(target_.host, target_.port, list);
        OSTRANY_SESSION_DEBUG(services_, "resolved endpoints for origin target: " +
                                             join_addresses(collect_endpoint_addresses(list)));
        connect_endpoints(list);
        return;
    }
    std::string message = "Browser asked the proxy to establish a connection to origin server '" + target_.host +
                          "' at port '" + target_.port + "'. " +
                          "The proxy tried to resolve the name of the origin server to at least one IP address but "
                          "was unable to do that. " +
                          "The connection between the browser and the proxy will now be terminated.";
    if (error)
        message += " System-wide DNS request failed with error: " + error.message() + ".";
    else
        message += " System-wide DNS server returned empty set of IP addresses.";
    fail(502, message);
}

void origin_connector::scan_endpoints(const endpoint_list& list, std::function<void(br::verdict)> then) {
    OSTRANY_SESSION_DEBUG(services_, "starting scan of endpoints");
    auto& flow = tx_.flow();
    start_timing(flow.timings.endpoints);
    const auto engines = tx_.engines();
    const auto addresses = collect_endpoint_addresses(list);
    {
        br::step_probe::timer held;
        if (flow.request->app.empty()) {
            const auto app = run_endpoints_app_detector(engines, flow.meta, flow.request, addresses);
            if (!app.empty()) {
                OSTRANY_SESSION_DEBUG(services_, "detected app by endpoints as " + app);
                flow.request->app = app;
            }
        }
    }
    const auto run = begin_filter_steps([&] {
        return tx_.policy().begin_request_endpoints(engines, flow.meta, flow.request, addresses, flow.durations);
    });
    auto scanned = [self = shared_from_this(), run, then = std::move(then)](std::exception_ptr error) {
        auto& flow = self->tx_.flow();
        br::verdict verdict;
        {
            stamp_timing_end scan_end(flow.timings.endpoints);
            flow.durations = run->timings();
            if (error) std::rethrow_exception(error);
            verdict = run->finish();
            // The notes of the request phase (a filter that failed open) stay with the transaction.
            const auto& earlier = flow.request->verdict.debug;
            if (!earlier.empty()) verdict.debug = verdict.debug.empty() ? earlier : earlier + "; " + verdict.debug;
            flow.request->verdict = verdict;
            // A tunnel has no later filter step: its pumping holds no generation.
            if (http::is_connect(*flow.request)) self->tx_.release_generation();
        }
        then(std::move(verdict));
    };
    steps::run_filter_steps(hold_, run, std::move(scanned));
}

namespace {
// False only when no listener of `settings` listens on `port`, so that is_own_listener, which
// answers no for every other port, need not be asked (it reads each listener's address text).
bool may_listen_on(const listener_config& settings, unsigned short port) {
    if (!settings.listening) return false;
    for (const auto& l : *settings.listening) {
        unsigned value = 0;
        for (const char c : l.port) {
            // Not a plain number: the full check decides.
            if (c < '0' || c > '9') return true;
            if (value <= 65535) value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (!l.port.empty() && value == port) return true;
    }
    return false;
}
}  // namespace

void origin_connector::connect_endpoints(const endpoint_list& list) {
    // A name may resolve to the proxy's own listener as well as a literal address may name it. Any
    // one of its addresses counts: a later batch would connect to it. The refusal is the plain page
    // a literal address gets, never a tunnel answered 200 first.
    for (const auto& endpoint : list) {
        if (may_listen_on(*services_.settings, endpoint.port()) &&
            is_own_listener(*services_.settings, utility::ip::text_of(endpoint.address()),
                            std::to_string(endpoint.port()))) {
            steps::fail_plain_request(hold_, 400, proxy_itself_text);
            return;
        }
    }
    // Kept for the connects after the scan, so the scan's continuation carries no copy.
    untried_ = list;
    scan_endpoints(untried_, [self = shared_from_this()](br::verdict verdict) {
        self->scanned_endpoints(self->untried_, verdict);
    });
}

void origin_connector::scanned_endpoints(const endpoint_list& list, const br::verdict& verdict) {
    if (verdict.is_blocked()) {
        fail(403, "Browser asked the proxy to establish a connection to origin server '" + target_.host +
                      "' at port '" + target_.port + "'. " +
                      "The proxy resolved the name of the origin server to the following list of IP addresses: " +
                      join_addresses(collect_endpoint_addresses(list)) +
                      ". After scanning of these addresses the policy indicates these must be blocked (for example, "
                      "by GEO-IP or App Control modules)." +
                      "The proxy will now reply with '403 Forbidden' HTTP response code. " +
                      "Connection between the browser and the proxy will be terminated.");
        return;
    }
    start_timing(tx_.flow().timings.connect);
    origin_.aim(target_);
    if (&list != &untried_) untried_ = list;
    connect_deadline_ = std::chrono::steady_clock::now() + services_.limits.connect_total;
    start_batch();
}

void origin_connector::start_batch() {
    // Mostly every address fits in one batch: the list moves into it whole.
    endpoint_list batch;
    if (untried_.size() <= batch_of(services_)) {
        batch = std::move(untried_);
        untried_.clear();
    } else {
        batch = untried_;
    }
    auto info = make_connect_info(services_, batch);
    untried_.erase(untried_.begin(),
                   untried_.begin() + static_cast<std::ptrdiff_t>(std::min(batch.size(), untried_.size())));
    const auto left = connect_deadline_ - std::chrono::steady_clock::now();
    info.time_limit = std::max<std::chrono::steady_clock::duration>(
        std::min<std::chrono::steady_clock::duration>(services_.limits.connect_batch, left),
        std::chrono::milliseconds(1));
    auto connector = std::make_shared<async_connector>(hold_, services_);
    // The connector calls back from its own completion handler, which holds it.
    connector->async_connect(std::move(info),
                             [self = shared_from_this(), c = connector.get()](const boost::system::error_code& ec,
                                                                              std::shared_ptr<tcp_socket> socket) {
                                 self->handle_connect(ec, socket, c->winner());
                             });
}

void origin_connector::handle_connect(const boost::system::error_code& error, const std::shared_ptr<tcp_socket>& socket,
                                      const boost::asio::ip::tcp::endpoint& peer) {
    if (error && !untried_.empty() && std::chrono::steady_clock::now() < connect_deadline_) {
        OSTRANY_SESSION_DEBUG(services_, "no address of the batch accepted the connection (" + error.message() +
                                             "), trying the next " + std::to_string(untried_.size()) + " addresses");
        start_batch();
        return;
    }
    auto& timing = tx_.flow().timings.connect;
    timing.end = flow_timings::now();
    perf::origin::connected(!error, elapsed_100ns(timing));
    if (error) {
        fail(504, "Browser asked the proxy to connect to remote origin server '" + target_.host + "' at port '" +
                      target_.port + "'. The proxy was not able to connect to the origin server. " +
                      "Connection error: " + std::to_string(error.value()) + ", additional info: " + error.message() +
                      ". Connection between the browser and the proxy will now be terminated.");
        return;
    }
    connected(socket, peer);
}

void origin_connector::connected(const std::shared_ptr<tcp_socket>& socket, const boost::asio::ip::tcp::endpoint& peer) {
    if (services_.settings->origin.keep_alive) {
        boost::system::error_code ignored;
        socket->set_option(tcp::socket::keep_alive(true), ignored);
    }
    // The address connected to is the socket's peer: no getpeername.
    tx_.flow().meta.origin_ip = utility::ip::text_of(peer.address());
    if (!services_.connector) throw OSTRANY_PROXY_ERROR("connector is null");
    switch (action_) {
        case connection_action::plain_origin:
        case connection_action::plain_tunnel: {
            origin_.connected(services_.connector->make_plain(socket), target_);
            if (action_ == connection_action::plain_tunnel)
                steps::start_opaque_tunnel(hold_, std::move(extra_));
            else if (then_)
                then_();
            else
                steps::read_request_body(hold_, std::move(extra_));
            return;
        }
        case connection_action::secure_origin: {
            peek_info info;
            info.reason = peek_reason::to_decrypt;
            // The origin side gets the connection once the tunnel's TLS with it is up.
            info.origin = services_.connector->make_secure(socket);
            // Bytes behind the CONNECT head cannot be a TLS greeting that waited for the 200: the
            // peeking tunnel refuses them with the 400 page.
            info.extra = std::move(extra_);
            steps::peek_tunnel(hold_, std::move(info));
            return;
        }
        case connection_action::secure_reconnect:
            steps::reopen_tunnel_origin(hold_, services_.connector->make_secure(socket), std::move(then_));
            return;
    }
}

void origin_connector::fail(std::int32_t code, const std::string& message) {
    switch (action_) {
        case connection_action::plain_origin:
        case connection_action::plain_tunnel:
        // Inside the browser's TLS connection already: the page goes there.
        case connection_action::secure_reconnect:
            steps::fail_plain_request(hold_, code, message);
            return;
        case connection_action::secure_origin:
            steps::decrypt_and_fail_tunnel(hold_, code, message);
            return;
    }
}

}  // namespace network
