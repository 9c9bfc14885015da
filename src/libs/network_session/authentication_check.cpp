// Whether a proxy request must authenticate, the hand-over to the exchange of the listener's scheme,
// and whether the request can use the origin connection the session already holds.
#include "libs.core/protocol/target.hpp"
#include "libs/network_origin/connector.hpp"
#include "libs/network_session/authentication.hpp"
#include "libs/network_session/forwarding.hpp"
#include "libs/network_session/idle_origin.hpp"
#include "libs/network_session/interception.hpp"
#include "libs/network_session/processor.hpp"
#include "libs/network_session/road.hpp"
#include "libs/network_session/states.hpp"
#include "libs/perf/counters.hpp"

namespace network {

check_if_authentication_required::check_if_authentication_required(std::shared_ptr<network::session> session)
    : session_(std::move(session)) {
    if (session_->flow.style != br::proxy_style) throw OSTRANY_PROXY_ERROR("flow is not proxy_style");
    if (!session_->flow.request) throw OSTRANY_PROXY_ERROR("request in flow is null");
    OSTRANY_SESSION_DEBUG(session_, "constructed");
}

void check_if_authentication_required::check(std::string extra) {
    auto& s = session_;
    const auto mode = s->settings->auth;
    if (mode == auth_mode::auth_certs) {
        OSTRANY_SESSION_DEBUG(s, "auth mode is set to network::auth_certs - it means the connection was already "
                                 "authenticated upon accept, no request auth is needed");
        OSTRANY_SESSION_DEBUG(s, "auth is NOT required");
    } else if (mode == auth_mode::none) {
        OSTRANY_SESSION_DEBUG(s, "auth is NOT required");
    } else {
        OSTRANY_SESSION_DEBUG(s, "auth is required and mode set to " + std::to_string(static_cast<std::int32_t>(mode)));
        if (!s->policy) throw OSTRANY_PROXY_ERROR("policy is null");
        if (!s->policy->skip_auth_for(s->flow.meta, s->flow.request)) {
            // The request keeps its Proxy-Authorization header for the exchange.
            std::make_shared<authenticating_request>(s)->authenticate(mode, std::move(extra));
            return;
        }
        OSTRANY_SESSION_DEBUG(s, "policy indicates this request must be skipped from authentication, not authenticating");
    }
    auto& headers = s->flow.request->headers;
    // An empty one goes as well: it is meant for the proxy, whatever it holds.
    if (headers.contains("Proxy-Authorization")) {
        // The value itself never goes to the record: it is a credential.
        OSTRANY_SESSION_DEBUG(s, "auth is NOT required, still client sent us Proxy-Authorization header "
                                 "; removing it completely so that we do not leak proxy credentials");
        headers.remove("Proxy-Authorization");
    }
    std::make_shared<scanning_proxy_request_headers>(s)->scan_headers(std::move(extra));
}

authenticating_request::authenticating_request(std::shared_ptr<network::session> session)
    : session_(std::move(session)) {
    if (session_->flow.style != br::proxy_style) throw OSTRANY_PROXY_ERROR("flow style is not proxy style");
    if (!session_->flow.request) throw OSTRANY_PROXY_ERROR("request is null");
    if (!session_->verifier) throw OSTRANY_PROXY_ERROR("verifier is null");
    OSTRANY_SESSION_DEBUG(session_, "constructed");
}

void authenticating_request::authenticate(auth_mode mode, std::string extra) {
    auto& timing = session_->flow.timings.auth;
    start_timing(timing);
    switch (mode) {
        case auth_mode::basic:
            perf::auth::local_users();
            std::make_shared<authenticating_basic>(session_)->authenticate(std::move(extra));
            break;
        case auth_mode::labels:
            perf::auth::labels();
            std::make_shared<authenticating_labels>(session_)->authenticate(std::move(extra));
            break;
        case auth_mode::negotiate:
            std::make_shared<authenticating_negotiate>(session_)->authenticate(std::move(extra));
            break;
        default:
            throw OSTRANY_PROXY_ERROR("unknown authentication mode");
    }
    // The exchange's first step has returned; its reply or further reads may still be pending.
    timing.end = flow_timings::now();
}

check_if_origin_connect_needed::check_if_origin_connect_needed(std::shared_ptr<network::session> session)
    : session_(std::move(session)) {
    if (session_->flow.style != br::proxy_style) throw OSTRANY_PROXY_ERROR("flow is not proxy_style");
    if (!session_->flow.request) throw OSTRANY_PROXY_ERROR("flow request is null");
    if (session_->flow.response) throw OSTRANY_PROXY_ERROR("flow response is not null");
    OSTRANY_SESSION_DEBUG(session_, "constructed");
}

void check_if_origin_connect_needed::connect(std::string extra) {
    auto& s = session_;
    const auto& request = s->flow.request;
    const auto target = target_factory::parse(request);
    const bool tunnel = http::is_connect(request);
    if (s->origin) {
        // Only a plain request may reuse a plain origin connection; a tunnel always gets its own.
        const bool same = !tunnel && std::dynamic_pointer_cast<origin::pconn>(s->origin) && !target.host.empty() &&
                          !target.port.empty() && target.host == s->target.host && target.port == s->target.port;
        if (same) {
            OSTRANY_SESSION_DEBUG(s, "we are already connected to the same origin within a proxy_style session, no "
                                     "need to reconnect");
            std::make_shared<reading_request_body>(s)->read_body(std::move(extra));
            return;
        }
        OSTRANY_SESSION_DEBUG(s, "we were connected to a different origin within a proxy_style session, closing that "
                                 "origin");
        s->target = {};
        drop_origin(*s);
        OSTRANY_SESSION_DEBUG(s, "we are not connected any more");
    }
    OSTRANY_SESSION_DEBUG(s, "we are not connected to origin - beginning to connect");
    connection_action action = connection_action::plain_origin;
    if (tunnel)
        action = decryptor(s).should_decrypt(*request) ? connection_action::secure_origin
                                                       : connection_action::plain_tunnel;
    std::make_shared<origin_connector>(s)->connect(target, action, std::move(extra));
}

}  // namespace network
