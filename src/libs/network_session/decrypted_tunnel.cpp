#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "include.core/records/proxy_error.hpp"
#include "libs/crypto_ca/ca.hpp"
#include "libs/network_client/conn.hpp"
#include "libs/network_origin/connector.hpp"
#include "libs/network_session/interception.hpp"
#include "libs/network_session/messages.hpp"
#include "libs/perf/counters.hpp"
#include "libs/workers/pool.hpp"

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

// An origin that accepts the connection but never completes TLS is given up on. The handshake's completion
// holds the state that armed the limit, and the session with it, until it marks the limit finished.
std::shared_ptr<boost::asio::steady_timer> arm_handshake_limit(const session_services& services,
                                                               const std::shared_ptr<origin::sconn>& origin,
                                                               std::shared_ptr<handshake_limit> limit) {
    auto timer = std::make_shared<boost::asio::steady_timer>(*services.strand);
    timer->expires_after(services.limits.origin_handshake);
    timer->async_wait([services = &services, weak_origin = std::weak_ptr<origin::sconn>(origin),
                       limit](const boost::system::error_code& ec) {
        if (ec || limit->finished) return;
        const auto o = weak_origin.lock();
        if (!o) return;
        OSTRANY_SESSION_DEBUG(*services, "handshake with origin takes too long, closing the origin connection");
        limit->timed_out = true;
        o->close();
    });
    return timer;
}

}  // namespace

decrypted_tunnel::decrypted_tunnel(session_ptr hold, const session_services& services, browser_side& browser,
                                   origin_side& origin, transaction& tx)
    : hold_(std::move(hold)), services_(services), browser_(browser), origin_(origin), tx_(tx) {
    OSTRANY_SESSION_DEBUG(services_, "constructed");
}

void decrypted_tunnel::start(network::target target, std::shared_ptr<origin::sconn> origin) {
    auto& timings = tx_.flow().timings;
    timings.handshake.start = timings.handshake.end = flow_timings::now();
    sconn_ = std::move(origin);
    target_ = std::move(target);

    origin_timer_ = arm_handshake_limit(services_, sconn_, origin_limit_);
    sconn_->handshake(target_.host, [self = shared_from_this()](const boost::system::error_code& ec) {
        self->handle_origin_handshake(ec);
    });
}

void decrypted_tunnel::handle_origin_handshake(const boost::system::error_code& error) {
    origin_limit_->finished = true;
    if (origin_timer_) origin_timer_->cancel();
    auto& timings = tx_.flow().timings;
    timings.handshake.end = flow_timings::now();
    const auto elapsed = timings.handshake.end - timings.handshake.start;
    const auto outcome = origin_limit_->timed_out ? boost::system::error_code(boost::asio::error::timed_out) : error;
    perf::origin::handshake_done(!outcome, static_cast<std::uint64_t>(elapsed > 0 ? elapsed / 100 : 0));
    if (outcome) {
        OSTRANY_SESSION_DEBUG(services_, "handshake with origin failed");
        handle_origin_handshake_failure(outcome);
        return;
    }
    OSTRANY_SESSION_DEBUG(services_, "handshake with origin ok, handshake took milliseconds: " +
                                         std::to_string(timings.handshake.milliseconds()));
    const auto certificate = sconn_->peer_certificate();
    if (!certificate) throw OSTRANY_PROXY_ERROR("origin presented no certificates");
    origin_.connected(std::move(sconn_), target_);
    sconn_.reset();

    if (!services_.ca) throw OSTRANY_PROXY_ERROR("ca is null");
    timings.imitate.start = timings.imitate.end = flow_timings::now();
    // A host seen before: its certificate and context are taken here, without a trip to a worker.
    if (auto context = cached_site_context(*services_.ca, certificate)) {
        handle_imitated(nullptr, std::move(context));
        return;
    }
    make_site_context(services_, browser_, [ca = services_.ca, certificate] { return ca->imitate(certificate); },
                      [self = shared_from_this()](std::exception_ptr error, site_context context) {
                          self->handle_imitated(error, std::move(context));
                      });
}

void decrypted_tunnel::handle_imitated(std::exception_ptr error, site_context context) {
    auto& timings = tx_.flow().timings;
    timings.imitate.end = flow_timings::now();
    OSTRANY_SESSION_DEBUG(services_, "imitating of origin cert took milliseconds: " +
                                         std::to_string(timings.imitate.milliseconds()));
    if (error) {
        const auto why = workers::error_text(error);
        OSTRANY_SESSION_DEBUG(services_, "imitating of origin cert failed: " + why);
        origin_.drop();
        // The browser still gets the page, under a certificate made for the bare host name.
        steps::fail_tunnel(hold_, target_.host, 502,
                           "Proxy was not able to make the certificate for the origin server. Error: " + why +
                               ". Connection to the origin server and to the client will now be terminated.");
        return;
    }
    OSTRANY_SESSION_DEBUG(services_, "certificate imitated");
    handshake_with_browser(services_, browser_, std::move(context),
                           [self = shared_from_this()](const boost::system::error_code& ec) {
                               self->handle_client_handshake(ec);
                           });
}

void decrypted_tunnel::handle_client_handshake(const boost::system::error_code& error) {
    browser_.cancel_timeout();
    if (error) {
        OSTRANY_SESSION_DEBUG(services_, "handshake with client failed");
        steps::terminate(hold_, error);
        return;
    }
    OSTRANY_SESSION_DEBUG(services_, "handshake with client ok");
    auto& timings = tx_.flow().timings;
    timings.ttfbo.end = flow_timings::now();
    timings.ttfbc.end = flow_timings::now();
    finish_flow_counters(browser_, origin_, tx_);
    steps::record_transaction(hold_);

    OSTRANY_SESSION_DEBUG(services_, "next expected request in the decrypted tunnel will be origin_style");
    tx_.next();
    tx_.flow().style = br::origin_style;
    browser_.conn().reset_counters();
    origin_.conn().reset_counters();
    steps::wait_for_origin_request(hold_);
}

void decrypted_tunnel::handle_origin_handshake_failure(const boost::system::error_code& error) {
    const auto text = handshake_failure_text(error, sconn_->verification_errors());
    OSTRANY_SESSION_DEBUG(services_, "origin handshake failed, error:" + text);
    sconn_.reset();
    steps::fail_tunnel(hold_, target_.host, 502, text);
}

}  // namespace network

namespace network {

reopening_tunnel_origin::reopening_tunnel_origin(session_ptr hold, const session_services& services,
                                                 origin_side& origin, transaction& tx,
                                                 std::shared_ptr<origin::sconn> conn)
    : hold_(std::move(hold)), services_(services), origin_(origin), tx_(tx), sconn_(std::move(conn)) {
    OSTRANY_SESSION_DEBUG(services_, "constructed");
}

void reopening_tunnel_origin::start(std::function<void()> then) {
    then_ = std::move(then);
    // The name the tunnel's first origin connection was made under, and that the browser's certificate names.
    const auto& server_name = origin_.target().host;
    auto& timings = tx_.flow().timings;
    timings.handshake.start = timings.handshake.end = flow_timings::now();
    timer_ = arm_handshake_limit(services_, sconn_, limit_);
    sconn_->handshake(server_name, [self = shared_from_this()](const boost::system::error_code& ec) {
        self->handle_handshake(ec);
    });
}

void reopening_tunnel_origin::handle_handshake(const boost::system::error_code& error) {
    limit_->finished = true;
    if (timer_) timer_->cancel();
    auto& timings = tx_.flow().timings;
    timings.handshake.end = flow_timings::now();
    const auto elapsed = timings.handshake.end - timings.handshake.start;
    const auto outcome = limit_->timed_out ? boost::system::error_code(boost::asio::error::timed_out) : error;
    perf::origin::handshake_done(!outcome, static_cast<std::uint64_t>(elapsed > 0 ? elapsed / 100 : 0));
    if (outcome) {
        OSTRANY_SESSION_DEBUG(services_, "handshake with the new origin connection failed");
        const auto text = handshake_failure_text(outcome, sconn_->verification_errors());
        sconn_->close();
        // Inside the browser's TLS connection: the page goes to the browser there.
        steps::fail_plain_request(hold_, 502, text);
        return;
    }
    OSTRANY_SESSION_DEBUG(services_, "handshake with the new origin connection ok");
    origin_.connected(std::move(sconn_), origin_.target());
    then_();
}

}  // namespace network
