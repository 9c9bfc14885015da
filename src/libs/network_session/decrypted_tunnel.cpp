#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "libs/crypto_ca/ca.hpp"
#include "libs/network_client/conn.hpp"
#include "libs/network_origin/connector.hpp"
#include "libs/workers/pool.hpp"
#include "libs/network_session/interception.hpp"
#include "libs/network_session/states.hpp"
#include "libs/perf/counters.hpp"

namespace network {

namespace {

std::string handshake_failure_text(const boost::system::error_code& error, const std::vector<std::string>& errors) {
    std::string text = "Proxy was not able to establish the secure connection to the origin server. Error code: " +
                       std::to_string(error.value()) + ", error category: " + error.category().name() +
                       ", error message: " + error.message() + ".";
    if (!errors.empty()) {
        text += " Origin errors: ";
        for (const auto& e : errors) text += e;
        text += ".";
    }
    text += " Connection to the origin server and to the client will now be terminated.";
    return text;
}

// An origin that accepts the connection but never completes TLS is given up on.
std::shared_ptr<boost::asio::steady_timer> arm_handshake_limit(const std::shared_ptr<network::session>& s,
                                                               const std::shared_ptr<origin::sconn>& origin,
                                                               std::shared_ptr<handshake_limit> limit) {
    auto timer = std::make_shared<boost::asio::steady_timer>(*s->strand);
    timer->expires_after(s->limits.origin_handshake);
    timer->async_wait([weak_session = std::weak_ptr<network::session>(s), weak_origin = std::weak_ptr<origin::sconn>(origin),
                       limit](const boost::system::error_code& ec) {
        if (ec || limit->finished) return;
        const auto o = weak_origin.lock();
        if (!o) return;
        if (const auto session = weak_session.lock())
            OSTRANY_SESSION_DEBUG(session, "handshake with origin takes too long, closing the origin connection");
        limit->timed_out = true;
        o->close();
    });
    return timer;
}

}  // namespace

decrypted_tunnel::decrypted_tunnel(std::shared_ptr<network::session> session) : session_(std::move(session)) {
    if (!session_) throw OSTRANY_PROXY_ERROR("session is null");
    if (!session_->client) throw OSTRANY_PROXY_ERROR("client is null");
    if (!session_->flow.request) throw OSTRANY_PROXY_ERROR("flow request is null");
    if (session_->origin) throw OSTRANY_PROXY_ERROR("origin is not null");
    OSTRANY_SESSION_DEBUG(session_, "constructed");
}

void decrypted_tunnel::start(const std::string& server_name, std::shared_ptr<origin::sconn> origin) {
    auto& timings = session_->flow.timings;
    timings.handshake.start = timings.handshake.end = flow_timings::now();
    if (server_name.empty()) throw OSTRANY_PROXY_ERROR("sni empty");
    if (!origin) throw OSTRANY_PROXY_ERROR("origin is null");
    origin_ = std::move(origin);
    sni_ = server_name;

    origin_timer_ = arm_handshake_limit(session_, origin_, origin_limit_);
    origin_->handshake(sni_, [self = shared_from_this()](const boost::system::error_code& ec) {
        self->handle_origin_handshake(ec);
    });
}

void decrypted_tunnel::handle_origin_handshake(const boost::system::error_code& error) {
    auto& s = session_;
    origin_limit_->finished = true;
    if (origin_timer_) origin_timer_->cancel();
    auto& timings = s->flow.timings;
    timings.handshake.end = flow_timings::now();
    const auto elapsed = timings.handshake.end - timings.handshake.start;
    const auto outcome = origin_limit_->timed_out ? boost::system::error_code(boost::asio::error::timed_out) : error;
    perf::origin::handshake_done(!outcome, static_cast<std::uint64_t>(elapsed > 0 ? elapsed / 100 : 0));
    if (outcome) {
        OSTRANY_SESSION_DEBUG(s, "handshake with origin failed");
        handle_origin_handshake_failure(outcome);
        return;
    }
    OSTRANY_SESSION_DEBUG(s, "handshake with origin ok, handshake took milliseconds: " +
                                 std::to_string(timings.handshake.milliseconds()));
    const auto certificate = origin_->peer_certificate();
    if (!certificate) throw OSTRANY_PROXY_ERROR("origin presented no certificates");
    s->origin = std::move(origin_);
    origin_.reset();

    if (!s->ca) throw OSTRANY_PROXY_ERROR("ca is null");
    timings.imitate.start = timings.imitate.end = flow_timings::now();
    // A host seen before: its certificate and context are taken here, without a trip to a worker.
    if (auto context = cached_site_context(*s->ca, certificate)) {
        handle_imitated(nullptr, std::move(context));
        return;
    }
    make_site_context(s, [ca = s->ca, certificate] { return ca->imitate(certificate); },
                      [self = shared_from_this()](std::exception_ptr error, site_context context) {
                          self->handle_imitated(error, std::move(context));
                      });
}

void decrypted_tunnel::handle_imitated(std::exception_ptr error, site_context context) {
    auto& s = session_;
    auto& timings = s->flow.timings;
    timings.imitate.end = flow_timings::now();
    OSTRANY_SESSION_DEBUG(s, "imitating of origin cert took milliseconds: " +
                                 std::to_string(timings.imitate.milliseconds()));
    if (error) {
        const auto why = workers::error_text(error);
        OSTRANY_SESSION_DEBUG(s, "imitating of origin cert failed: " + why);
        s->origin.reset();
        // The browser still gets the page, under a certificate made for the bare host name.
        std::make_shared<failed_tunnel>(s)->fail_tunnel(
            sni_, 502,
            "Proxy was not able to make the certificate for the origin server. Error: " + why +
                ". Connection to the origin server and to the client will now be terminated.");
        return;
    }
    OSTRANY_SESSION_DEBUG(s, "certificate imitated");
    handshake_with_browser(s, std::move(context), [self = shared_from_this()](const boost::system::error_code& ec) {
        self->handle_client_handshake(ec);
    });
}

void decrypted_tunnel::handle_client_handshake(const boost::system::error_code& error) {
    auto& s = session_;
    s->cancel_timeout();
    if (error) {
        OSTRANY_SESSION_DEBUG(s, "handshake with client failed");
        terminate_session(s, error);
        return;
    }
    OSTRANY_SESSION_DEBUG(s, "handshake with client ok");
    auto& timings = s->flow.timings;
    timings.ttfbo.end = flow_timings::now();
    timings.ttfbc.end = flow_timings::now();
    finish_flow_counters(*s);
    record_history(s);

    OSTRANY_SESSION_DEBUG(s, "next expected request in the decrypted tunnel will be origin_style");
    auto next = make_next_flow(++s->flow_counter, s->flow);
    next.style = br::origin_style;
    s->flow = std::move(next);
    s->client->reset_counters();
    if (s->origin) s->origin->reset_counters();
    std::make_shared<waiting_for_origin_request>(s)->start();
}

void decrypted_tunnel::handle_origin_handshake_failure(const boost::system::error_code& error) {
    const auto text = handshake_failure_text(error, origin_ ? origin_->verification_errors() : std::vector<std::string>{});
    auto tunnel = std::make_shared<failed_tunnel>(session_);
    OSTRANY_SESSION_DEBUG(session_, "origin handshake failed, error:" + text);
    origin_.reset();
    tunnel->fail_tunnel(sni_, 502, text);
}

}  // namespace network

namespace network {

reopening_tunnel_origin::reopening_tunnel_origin(std::shared_ptr<network::session> session,
                                                 std::shared_ptr<origin::sconn> origin)
    : session_(std::move(session)), origin_(std::move(origin)) {
    if (!session_) throw OSTRANY_PROXY_ERROR("session is null");
    if (!origin_) throw OSTRANY_PROXY_ERROR("origin is null");
    OSTRANY_SESSION_DEBUG(session_, "constructed");
}

void reopening_tunnel_origin::start(std::function<void()> then) {
    auto& s = session_;
    then_ = std::move(then);
    // The name the tunnel's first origin connection was made under, and that the browser's certificate names.
    const auto& server_name = s->target.host;
    if (server_name.empty()) throw OSTRANY_PROXY_ERROR("sni empty");
    auto& timings = s->flow.timings;
    timings.handshake.start = timings.handshake.end = flow_timings::now();
    timer_ = arm_handshake_limit(s, origin_, limit_);
    origin_->handshake(server_name, [self = shared_from_this()](const boost::system::error_code& ec) {
        self->handle_handshake(ec);
    });
}

void reopening_tunnel_origin::handle_handshake(const boost::system::error_code& error) {
    auto& s = session_;
    limit_->finished = true;
    if (timer_) timer_->cancel();
    auto& timings = s->flow.timings;
    timings.handshake.end = flow_timings::now();
    const auto elapsed = timings.handshake.end - timings.handshake.start;
    const auto outcome = limit_->timed_out ? boost::system::error_code(boost::asio::error::timed_out) : error;
    perf::origin::handshake_done(!outcome, static_cast<std::uint64_t>(elapsed > 0 ? elapsed / 100 : 0));
    if (outcome) {
        OSTRANY_SESSION_DEBUG(s, "handshake with the new origin connection failed");
        const auto text = handshake_failure_text(outcome, origin_->verification_errors());
        origin_->close();
        // Inside the browser's TLS connection: the page goes to the browser there.
        fail_plain_request(s, 502, text);
        return;
    }
    OSTRANY_SESSION_DEBUG(s, "handshake with the new origin connection ok");
    s->origin = std::move(origin_);
    then_();
}

}  // namespace network
