// Whether a proxy request must authenticate, the hand-over to the exchange of the listener's scheme,
// and whether the request can use the origin connection the session already holds.
#include "include.core/records/proxy_error.hpp"
#include "libs.core/br/policy.hpp"
#include "libs.core/protocol/target.hpp"
#include "libs/network_origin/connector.hpp"
#include "libs/network_session/authentication.hpp"
#include "libs/network_session/decryptor.hpp"
#include "libs/perf/counters.hpp"

namespace network {

check_if_authentication_required::check_if_authentication_required(session_ptr hold, const session_services& services,
                                                                   transaction& tx)
    : hold_(std::move(hold)), services_(services), tx_(tx) {
    OSTRANY_SESSION_DEBUG(services_, "constructed");
}

void check_if_authentication_required::check(std::string extra) {
    const auto mode = services_.settings->auth;
    if (mode == auth_mode::auth_certs) {
        OSTRANY_SESSION_DEBUG(services_, "auth mode is set to network::auth_certs - it means the connection was "
                                         "already authenticated upon accept, no request auth is needed");
        OSTRANY_SESSION_DEBUG(services_, "auth is NOT required");
    } else if (mode == auth_mode::none) {
        OSTRANY_SESSION_DEBUG(services_, "auth is NOT required");
    } else {
        OSTRANY_SESSION_DEBUG(services_, "auth is required and mode set to " +
                                             std::to_string(static_cast<std::int32_t>(mode)));
        if (!tx_.policy().skip_auth_for(tx_.flow().meta, tx_.flow().request)) {
            // The request keeps its Proxy-Authorization header for the exchange.
            std::make_shared<authenticating_request>(hold_, services_, tx_)->authenticate(mode, std::move(extra));
            return;
        }
        OSTRANY_SESSION_DEBUG(services_,
                              "policy indicates this request must be skipped from authentication, not authenticating");
    }
    auto& headers = tx_.request().headers;
    // An empty one goes as well: it is meant for the proxy, whatever it holds.
    if (headers.contains("Proxy-Authorization")) {
        // The value itself never goes to the record: it is a credential.
        OSTRANY_SESSION_DEBUG(services_, "auth is NOT required, still client sent us Proxy-Authorization header "
                                         "; removing it completely so that we do not leak proxy credentials");
        headers.remove("Proxy-Authorization");
    }
    steps::scan_proxy_request_head(hold_, std::move(extra));
}

authenticating_request::authenticating_request(session_ptr hold, const session_services& services, transaction& tx)
    : hold_(std::move(hold)), tx_(tx) {
    // A listener that authenticates nobody has no verifier, whatever its settings ask for.
    if (!services.verifier) throw OSTRANY_PROXY_ERROR("verifier is null");
    OSTRANY_SESSION_DEBUG(services, "constructed");
}

void authenticating_request::authenticate(auth_mode mode, std::string extra) {
    auto& timing = tx_.flow().timings.auth;
    start_timing(timing);
    switch (mode) {
        case auth_mode::basic:
            perf::auth::local_users();
            steps::authenticate_basic(hold_, std::move(extra));
            break;
        case auth_mode::labels:
            perf::auth::labels();
            steps::authenticate_labels(hold_, std::move(extra));
            break;
        case auth_mode::negotiate:
            steps::authenticate_negotiate(hold_, std::move(extra));
            break;
        default:
            throw OSTRANY_PROXY_ERROR("unknown authentication mode");
    }
    // The exchange's first step has returned; its reply or further reads may still be pending.
    timing.end = flow_timings::now();
}

check_if_origin_connect_needed::check_if_origin_connect_needed(session_ptr hold, const session_services& services,
                                                               origin_side& origin, transaction& tx)
    : hold_(std::move(hold)), services_(services), origin_(origin), tx_(tx) {
    OSTRANY_SESSION_DEBUG(services_, "constructed");
}

void check_if_origin_connect_needed::connect(std::string extra) {
    const auto& request = tx_.request();
    const auto target = target_factory::parse(tx_.flow().request);
    const bool tunnel = http::is_connect(request);
    if (origin_.connected()) {
        // Only a plain request may reuse a plain origin connection; a tunnel always gets its own.
        const auto& kept = origin_.target();
        const bool same = !tunnel && dynamic_cast<const origin::pconn*>(&origin_.conn()) && !target.host.empty() &&
                          !target.port.empty() && target.host == kept.host && target.port == kept.port;
        if (same) {
            OSTRANY_SESSION_DEBUG(services_, "we are already connected to the same origin within a proxy_style "
                                             "session, no need to reconnect");
            steps::read_request_body(hold_, std::move(extra));
            return;
        }
        OSTRANY_SESSION_DEBUG(services_, "we were connected to a different origin within a proxy_style session, "
                                         "closing that origin");
        origin_.drop();
        OSTRANY_SESSION_DEBUG(services_, "we are not connected any more");
    }
    OSTRANY_SESSION_DEBUG(services_, "we are not connected to origin - beginning to connect");
    connection_action action = connection_action::plain_origin;
    if (tunnel)
        action = decryptor(services_, tx_).should_decrypt(request) ? connection_action::secure_origin
                                                                    : connection_action::plain_tunnel;
    steps::connect_origin(hold_, target, action, std::move(extra));
}

}  // namespace network
