#include <spdlog/spdlog.h>

#include "include.core/records/http_headers.hpp"
#include "include.core/records/proxy_error.hpp"
#include "include.core/utility/log/rate_limit.hpp"
#include "libs.core/auth/verifier.hpp"
#include "libs/network_session/authentication.hpp"
#include "libs/workers/submit.hpp"

namespace network {

authenticating_basic::authenticating_basic(session_ptr hold, const session_services& services, transaction& tx)
    : hold_(std::move(hold)), services_(services), tx_(tx) {
    if (!services_.verifier) throw OSTRANY_PROXY_ERROR("verifier is null");
    OSTRANY_SESSION_DEBUG(services_, "constructed");
}

void authenticating_basic::authenticate(std::string extra) {
    extra_ = std::move(extra);
    const auto [scheme, payload] = parse_credentials(tx_.request());
    if (!http::detail::iequals(scheme, "basic")) {
        OSTRANY_SESSION_DEBUG(services_, "credentials supplied by the browser are not 'basic'");
        ask_for_authentication_and_terminate();
        return;
    }
    if (auto quick = services_.verifier->verify_basic_quickly(payload)) {
        checked(*quick);
        return;
    }
    // A digest takes about a millisecond: it runs on a worker, and the answer comes back on the strand.
    OSTRANY_SESSION_DEBUG(services_, "checking basic credentials on a worker");
    workers::submit(
        services_.workers, *services_.strand,
        [verifier = services_.verifier, payload = payload] { return verifier->verify_basic(payload); },
        [self = shared_from_this()](std::exception_ptr error, auth::basic::result answer) {
            try {
                self->tx_.flow().timings.auth.end = flow_timings::now();
                self->digest_done(error, answer);
            } catch (const std::exception& e) {
                static utility::log::rate_limit limit;
                if (std::uint64_t held = 0; limit.admit(held))
                    spdlog::error("authenticating_basic::digest_done - ignoring unexpected exception {}{}", e.what(),
                                  utility::log::suppressed_note(held));
            }
        });
}

void authenticating_basic::digest_done(std::exception_ptr error, const auth::basic::result& answer) {
    if (error) {
        const auto why = workers::error_text(error);
        // The credentials were never checked: asking for them again would blame the user for the load.
        OSTRANY_SESSION_DEBUG(services_, "basic credentials could not be checked: " + why);
        steps::fail_plain_request(
            hold_, 503, "Proxy was not able to check the credentials of the request now. Error: " + why + ".");
        return;
    }
    checked(answer);
}

void authenticating_basic::checked(const auth::basic::result& answer) {
    if (answer.user_name.empty()) {
        OSTRANY_SESSION_DEBUG(services_, "basic credentials are not accepted");
        ask_for_authentication_and_terminate();
        return;
    }
    authentication_completed(answer.user_name);
}

void authenticating_basic::ask_for_authentication_and_terminate() {
    http::headers headers;
    headers.add("Proxy-Authenticate", "Basic realm=\"Ostrany\"");
    steps::reply_plain_error(
        hold_, 407, std::move(headers),
        "The administrator requires all browser requests to be BASIC authenticated. Please provide authentication "
        "credentials.");
}

void authenticating_basic::authentication_completed(const std::string& user_name) {
    OSTRANY_SESSION_DEBUG(services_, "authentication_completed, user name: " + user_name);
    auto& meta = tx_.flow().meta;
    meta.user_name = user_name;
    meta.auth_package = basic_package;
    steps::switch_policy(hold_, [self = shared_from_this()] {
        remove_proxy_authorization(self->tx_.request());
        steps::scan_proxy_request_head(self->hold_, std::move(self->extra_));
    });
}

}  // namespace network
