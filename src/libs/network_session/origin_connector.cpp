// The origin connector: the origin's addresses from the DNS cache or the system resolver, the scan of
// those addresses, then batches of parallel connects until one succeeds or the time is up.
#include <algorithm>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <spdlog/spdlog.h>

#include "include.core/utility/ip/text.hpp"
#include "include.core/utility/log/rate_limit.hpp"
#include "libs.core/app/engine.hpp"
#include "libs.core/br/filter.hpp"
#include "libs.core/flt/engines.hpp"
#include "libs.core/protocol/target.hpp"
#include "libs/network_origin/connector.hpp"
#include "libs/network_server/lookups.hpp"
#include "libs/network_server/resolver.hpp"
#include "libs/network_session/filter_steps.hpp"
#include "libs/network_session/forwarding.hpp"
#include "libs/network_session/idle_origin.hpp"
#include "libs/network_session/interception.hpp"
#include "libs/network_session/processor.hpp"
#include "libs/network_session/road.hpp"
#include "libs/network_session/states.hpp"
#include "libs/network_session/tunnel.hpp"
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

origin_connector::origin_connector(std::shared_ptr<network::session> session)
    : session_(std::move(session)), dns_timer_(*session_->strand) {
    OSTRANY_SESSION_DEBUG(session_, "constructor");
}

std::vector<std::string> origin_connector::collect_endpoint_addresses(const endpoint_list& list) {
    std::vector<std::string> out;
    out.reserve(list.size());
    for (const auto& e : list) out.push_back(utility::ip::text_of(e.address()));
    return out;
}

connect_info origin_connector::make_connect_info(const std::shared_ptr<network::session>& session,
                                                 endpoint_list& list) {
    const auto configured = session->settings->origin.parallel_n;
    const std::size_t n = configured < 1 ? 1 : std::min<std::size_t>(static_cast<std::size_t>(configured), parallel_max);
    if (list.size() > n) list.resize(n);
    connect_info info;
    info.endpoints = list;
    for (std::size_t i = 0; i < list.size(); ++i) info.sockets.push_back(std::make_shared<tcp_socket>(*session->strand));
    return info;
}

void origin_connector::connect(network::target target, connection_action action, std::string extra) {
    if (target.host.empty() || target.port.empty()) throw OSTRANY_PROXY_ERROR("addr/port invalid");
    if (!session_->lookups) throw OSTRANY_PROXY_ERROR("lookups is null");
    target_ = std::move(target);
    action_ = action;
    extra_ = std::move(extra);

    if (session_->resolver) {
        auto cached = session_->resolver->lookup(target_.host, target_.port);
        if (!cached.empty()) {
            connect_endpoints(cached);
            return;
        }
    }
    start_timing(session_->flow.timings.resolve);
    dns_timer_.expires_after(session_->limits.dns);
    dns_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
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
    session_->lookups->resolve(
        target_.host, target_.port, *session_->strand,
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

void origin_connector::reconnect(network::target target, connection_action action, std::function<void()> then) {
    if (action != connection_action::plain_origin && action != connection_action::secure_reconnect)
        throw OSTRANY_PROXY_ERROR("reconnect needs a request connection");
    if (!then) throw OSTRANY_PROXY_ERROR("continuation is empty");
    then_ = std::move(then);
    connect(std::move(target), action, std::string());
}

void reconnect_origin(const std::shared_ptr<network::session>& s, std::function<void()> then) {
    const auto& request = s->flow.request;
    if (!request) throw OSTRANY_PROXY_ERROR("flow request is null");
    drop_origin(*s);
    auto connector = std::make_shared<origin_connector>(s);
    if (request->style == br::proxy_style) {
        connector->reconnect(target_factory::parse(request), connection_action::plain_origin, std::move(then));
        return;
    }
    // Inside an intercepted tunnel: the tunnel's target, whatever the inner request names.
    if (s->target.host.empty() || s->target.port.empty()) throw OSTRANY_PROXY_ERROR("tunnel target is empty");
    OSTRANY_SESSION_DEBUG(s, "connecting to the tunnel's target again");
    connector->reconnect(s->target, connection_action::secure_reconnect, std::move(then));
}

void origin_connector::handle_dns_time_limit(const boost::system::error_code& error) {
    if (error || resolved_) return;
    OSTRANY_SESSION_DEBUG(session_, "name resolution ran out of time");
    // The system resolver cannot be interrupted; its late answer is ignored.
    handle_resolve(boost::asio::error::timed_out, {});
}

void origin_connector::handle_resolve(const boost::system::error_code& error, const endpoint_list& results) {
    if (resolved_) return;
    resolved_ = true;
    dns_timer_.cancel();
    auto& timing = session_->flow.timings.resolve;
    timing.end = flow_timings::now();
    perf::dns::resolved(!error && !results.empty(), elapsed_100ns(timing));

    if (!error && !results.empty()) {
        const endpoint_list& list = results;
        if (session_->resolver) session_->resolver->store(target_.host, target_.port, list);
        OSTRANY_SESSION_DEBUG(session_, "resolved endpoints for origin target: " +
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
    auto& s = session_;
    OSTRANY_SESSION_DEBUG(s, "starting scan of endpoints");
    auto& flow = s->flow;
    start_timing(flow.timings.endpoints);
    const auto engines = pinned_engines(*s);
    const auto addresses = collect_endpoint_addresses(list);
    std::shared_ptr<br::policy_run> run;
    {
        br::step_probe::timer held;
        if (flow.request && flow.request->app.empty()) {
            const auto app = run_endpoints_app_detector(engines, flow.meta, flow.request, addresses);
            if (!app.empty()) {
                OSTRANY_SESSION_DEBUG(s, "detected app by endpoints as " + app);
                flow.request->app = app;
            }
        }
    }
    if (!s->policy) throw OSTRANY_PROXY_ERROR("policy is null");
    run = begin_filter_steps([&] {
        return s->policy->begin_request_endpoints(engines, flow.meta, flow.request, addresses, flow.durations);
    });
    run_filter_steps(s, run, [s, run, then = std::move(then)](std::exception_ptr error) {
        auto& flow = s->flow;
        br::verdict verdict;
        {
            stamp_timing_end scan_end(flow.timings.endpoints);
            flow.durations = run->timings();
            if (error) std::rethrow_exception(error);
            verdict = run->finish();
            if (flow.request) {
                // The notes of the request phase (a filter that failed open) stay with the transaction.
                const auto& earlier = flow.request->verdict.debug;
                if (!earlier.empty())
                    verdict.debug = verdict.debug.empty() ? earlier : earlier + "; " + verdict.debug;
                flow.request->verdict = verdict;
            }
            // A tunnel has no later filter step: its pumping holds no generation.
            if (flow.request && http::is_connect(*flow.request)) release_generation(*s);
        }
        then(std::move(verdict));
    });
}

void origin_connector::connect_endpoints(const endpoint_list& list) {
    // A name may resolve to the proxy's own listener as well as a literal address may name it.
    for (const auto& endpoint : list) {
        if (is_own_listener(*session_->settings, utility::ip::text_of(endpoint.address()),
                            std::to_string(endpoint.port()))) {
            fail(400, proxy_itself_text);
            return;
        }
    }
    scan_endpoints(list, [self = shared_from_this(), list](br::verdict verdict) {
        self->scanned_endpoints(list, verdict);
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
    start_timing(session_->flow.timings.connect);
    session_->target = target_;
    untried_ = list;
    connect_deadline_ = std::chrono::steady_clock::now() + session_->limits.connect_total;
    start_batch();
}

void origin_connector::start_batch() {
    endpoint_list batch = untried_;
    auto info = make_connect_info(session_, batch);
    untried_.erase(untried_.begin(), untried_.begin() + static_cast<std::ptrdiff_t>(batch.size()));
    const auto left = connect_deadline_ - std::chrono::steady_clock::now();
    info.time_limit = std::max<std::chrono::steady_clock::duration>(
        std::min<std::chrono::steady_clock::duration>(session_->limits.connect_batch, left), std::chrono::milliseconds(1));
    auto connector = std::make_shared<async_connector>(session_);
    // The connector calls back from its own completion handler, which holds it.
    connector->async_connect(info, [self = shared_from_this(), c = connector.get()](const boost::system::error_code& ec,
                                                                                  std::shared_ptr<tcp_socket> socket) {
        self->handle_connect(ec, socket, c->winner());
    });
}

void origin_connector::handle_connect(const boost::system::error_code& error, const std::shared_ptr<tcp_socket>& socket,
                                      const boost::asio::ip::tcp::endpoint& peer) {
    auto& s = session_;
    if (error && !untried_.empty() && std::chrono::steady_clock::now() < connect_deadline_) {
        OSTRANY_SESSION_DEBUG(s, "no address of the batch accepted the connection (" + error.message() +
                                     "), trying the next " + std::to_string(untried_.size()) + " addresses");
        start_batch();
        return;
    }
    auto& timing = s->flow.timings.connect;
    timing.end = flow_timings::now();
    perf::origin::connected(!error, elapsed_100ns(timing));
    if (error) {
        fail(504, "Browser asked the proxy to connect to remote origin server '" + s->target.host + "' at port '" +
                      s->target.port + "'. The proxy was not able to connect to the origin server. " +
                      "Connection error: " + std::to_string(error.value()) + ", additional info: " + error.message() +
                      ". Connection between the browser and the proxy will now be terminated.");
        return;
    }
    if (!socket) throw OSTRANY_PROXY_ERROR("socket is null");
    connected(socket, peer);
}

void origin_connector::connected(const std::shared_ptr<tcp_socket>& socket, const boost::asio::ip::tcp::endpoint& peer) {
    auto& s = session_;
    if (s->settings->origin.keep_alive) {
        boost::system::error_code ignored;
        socket->set_option(tcp::socket::keep_alive(true), ignored);
    }
    // The address connected to is the socket's peer: no getpeername.
    s->flow.meta.origin_ip = utility::ip::text_of(peer.address());
    if (!s->connector) throw OSTRANY_PROXY_ERROR("connector is null");
    switch (action_) {
        case connection_action::plain_origin:
        case connection_action::plain_tunnel: {
            auto conn = s->connector->make_plain(socket);
            if (!conn) throw OSTRANY_PROXY_ERROR("cannot create plain origin connection");
            s->origin = conn;
            if (action_ == connection_action::plain_origin && then_)
                then_();
            else if (action_ == connection_action::plain_origin)
                std::make_shared<reading_request_body>(s)->read_body(std::move(extra_));
            else
                std::make_shared<opaque_tunnel_starting>(s)->start(std::move(extra_));
            return;
        }
        case connection_action::secure_origin: {
            auto conn = s->connector->make_secure(socket);
            if (!conn) throw OSTRANY_PROXY_ERROR("cannot create secure origin connection");
            peek_info info;
            info.reason = peek_reason::to_decrypt;
            info.origin = conn;
            // Bytes behind the CONNECT head cannot be a TLS greeting that waited for the 200: the
            // peeking tunnel refuses them with the 400 page.
            info.extra = std::move(extra_);
            std::make_shared<peeking_tunnel>(s, std::move(info))->peek_tunnel();
            return;
        }
        case connection_action::secure_reconnect: {
            auto conn = s->connector->make_secure(socket);
            if (!conn) throw OSTRANY_PROXY_ERROR("cannot create secure origin connection");
            std::make_shared<reopening_tunnel_origin>(s, conn)->start(std::move(then_));
            return;
        }
    }
    throw OSTRANY_PROXY_ERROR("unknown origin after connection action");
}

void origin_connector::fail(std::int32_t code, const std::string& message) {
    switch (action_) {
        case connection_action::plain_origin:
        case connection_action::plain_tunnel:
        // Inside the browser's TLS connection already: the page goes there.
        case connection_action::secure_reconnect:
            fail_plain_request(session_, code, message);
            return;
        case connection_action::secure_origin:
            decrypt_and_fail_tunnel(session_, code, message);
            return;
    }
    throw OSTRANY_PROXY_ERROR("unknown origin after connection action");
}

}  // namespace network
