#include <spdlog/spdlog.h>

#include "include.core/records/http_headers.hpp"
#include "include.core/utility/log/rate_limit.hpp"
#include "libs.core/auth/negotiate.hpp"
#include "libs.core/auth/verifier.hpp"
#include "libs/network_session/authentication.hpp"
#include "libs/network_session/road.hpp"
#include "libs/network_session/states.hpp"
#include "libs/perf/counters.hpp"
#include "libs/workers/submit.hpp"

namespace network {

namespace {

using verifier_maker = std::function<std::shared_ptr<auth::negotiate::verifier>()>;

verifier_maker new_verifier(const network::session& s) {
    if (s.negotiate_factory) return s.negotiate_factory;
    // The front keeps the service's credentials, so an exchange does not acquire them again.
    return [front = s.verifier] { return front->negotiate_verifier(); };
}

// What a step on a worker hands back to the strand.
struct step_outcome {
    std::shared_ptr<auth::negotiate::verifier> verifier;
    auth::negotiate::token token;
    auth::negotiate::result result;
};

}  // namespace

authenticating_negotiate::authenticating_negotiate(std::shared_ptr<network::session> session)
    : session_(std::move(session)) {
    if (session_->flow.style != br::proxy_style) throw OSTRANY_PROXY_ERROR("flow style is not proxy style");
    if (!session_->flow.request) throw OSTRANY_PROXY_ERROR("flow request is null");
    if (!session_->verifier) throw OSTRANY_PROXY_ERROR("verifier is null");
    OSTRANY_SESSION_DEBUG(session_, "constructed");
}

void authenticating_negotiate::authenticate(std::string extra) {
    auto& s = session_;
    extra_ = std::move(extra);
    const auto& meta = s->flow.meta;
    if (!meta.user_name.empty() && http::detail::iequals(meta.auth_package, "ntlm")) {
        OSTRANY_SESSION_DEBUG(s, "connection was already authenticated previously as NTLM, inheriting auth info");
        authentication_inherited();
        return;
    }
    const auto creds = parse_credentials(*s->flow.request);
    if (!creds.first.empty() && !http::detail::iequals(creds.first, "negotiate")) {
        OSTRANY_SESSION_DEBUG(s, "credentials supplied by the browser are not 'negotiate', replying with 407 and "
                                 "terminating connection");
        ask_for_authentication_and_terminate();
        return;
    }
    OSTRANY_SESSION_DEBUG(s, "the auth is not inherited, need to verify, lets see where we are in the process");
    if (s->negotiate) {
        if (creds.first.empty()) {
            // A browser that gives up half-way starts again on a new connection.
            OSTRANY_SESSION_DEBUG(s, "no credentials supplied by the browser during an unfinished exchange, "
                                     "replying with 407 and terminating connection");
            s->negotiate.reset();
            ask_for_authentication_and_terminate();
            return;
        }
        OSTRANY_SESSION_DEBUG(s, "verifier is already present on this connection, it is a continuation of negotiate auth");
        continue_negotiate_auth(creds);
        return;
    }
    OSTRANY_SESSION_DEBUG(s, "no verifier on this connection yet, it is a new negotiate auth");
    if (creds.first.empty()) {
        OSTRANY_SESSION_DEBUG(s, "no credentials supplied by the browser, replying with 407 and terminating connection");
        ask_for_authentication_and_terminate();
        return;
    }
    start_negotiate_auth(creds);
}

void authenticating_negotiate::start_negotiate_auth(const credentials& creds) {
    auth::negotiate::token token;
    token.step = 0;
    token.payload = creds.second;
    run_step(new_verifier(*session_), nullptr, std::move(token), creds);
}

void authenticating_negotiate::continue_negotiate_auth(const credentials& creds) {
    auth::negotiate::token token;
    token.step = 1;
    token.payload = creds.second;
    run_step({}, session_->negotiate, std::move(token), creds);
}

// A step (and the making of a new exchange's verifier, which may acquire credentials) calls the
// security library and may wait on it: it runs on a worker. The connection reads its next request only
// once this step's answer has been sent, so the steps of one exchange stay in order.
void authenticating_negotiate::run_step(std::function<std::shared_ptr<auth::negotiate::verifier>()> make,
                                        std::shared_ptr<auth::negotiate::verifier> verifier,
                                        auth::negotiate::token token, const credentials& creds) {
    const bool stored = verifier != nullptr;
    OSTRANY_SESSION_DEBUG(session_, "running the negotiate step on a worker");
    workers::submit(
        session_->workers, *session_->strand,
        [make = std::move(make), verifier = std::move(verifier), token = std::move(token)]() mutable {
            step_outcome out{verifier, std::move(token), {}};
            if (!out.verifier) out.verifier = make();
            if (!out.verifier) throw OSTRANY_PROXY_ERROR("negotiate verifier is null");
            out.result = out.verifier->step(out.token);
            return out;
        },
        [self = shared_from_this(), stored, creds](std::exception_ptr error, step_outcome out) {
            try {
                self->session_->flow.timings.auth.end = flow_timings::now();
                if (error) {
                    self->step_failed(error, stored);
                    return;
                }
                self->step_done(out.verifier, stored, out.token, out.result, creds);
            } catch (const std::exception& e) {
                static utility::log::rate_limit limit;
                if (std::uint64_t held = 0; limit.admit(held))
                    spdlog::error("authenticating_negotiate::step_done - ignoring unexpected exception {}{}",
                                  e.what(), utility::log::suppressed_note(held));
            }
        });
}

void authenticating_negotiate::step_failed(std::exception_ptr error, bool stored) {
    auto& s = session_;
    const auto why = workers::error_text(error);
    bool refused = false;
    try {
        std::rethrow_exception(error);
    } catch (const workers::queue_full&) {
        refused = true;
    } catch (...) {
    }
    if (refused) {
        // The token was never looked at: the exchange cannot go on, and the browser is told why.
        if (stored) s->negotiate.reset();
        OSTRANY_SESSION_DEBUG(s, "the negotiate step could not run: " + why);
        fail_plain_request(s, 503, "Proxy was not able to check the credentials of the request now. Error: " + why +
                                       ".");
        return;
    }
    // A step that raised drops the connection, as it did when it ran on the strand.
    throw OSTRANY_PROXY_ERROR("negotiate step failed: " + why);
}

void authenticating_negotiate::step_done(const std::shared_ptr<auth::negotiate::verifier>& verifier, bool stored,
                                         auth::negotiate::token& token, const auth::negotiate::result& result,
                                         const credentials&) {
    auto& s = session_;
    using r = auth::negotiate::result;
    if (result.status == r::complete) {
        if (stored) s->negotiate.reset();
        if (result.user_name.empty()) {
            // A context that names nobody (an anonymous or empty principal) authenticates no one.
            failed("the exchange completed without a user name, package: " + result.text);
            return;
        }
        s->nreply_token = token.payload;
        authentication_completed(result.user_name, result.text);
        return;
    }
    if (result.status == r::continue_needed) {
        if (token.payload.empty()) throw OSTRANY_PROXY_ERROR("authentication in-process with empty payload");
        if (!stored) s->negotiate = verifier;
        std::make_shared<proceeding_with_negotiate>(s)->proceed(std::move(token), std::move(extra_));
        return;
    }
    failed(result.text);
}

void authenticating_negotiate::failed(const std::string& error) {
    auto& s = session_;
    OSTRANY_SESSION_DEBUG(s, "failed to authenticate, error: " + error);
    // The browser's token is a credential: the record says only that there was one.
    OSTRANY_SESSION_DEBUG(s, "failed payload: *** masked ***");
    static utility::log::rate_limit limit;
    if (std::uint64_t held = 0; limit.admit(held))
        spdlog::warn("authenticating_negotiate - client {} failed to authenticate, error: {}{}", s->flow.meta.user_ip,
                     error, utility::log::suppressed_note(held));
    ask_for_authentication_and_terminate();
}

void authenticating_negotiate::authentication_completed(const std::string& user_name, const std::string& package) {
    auto& s = session_;
    OSTRANY_SESSION_DEBUG(s, "authentication_completed, user name: " + user_name + ", package: " + package);
    if (http::detail::iequals(package, "kerberos"))
        perf::auth::negotiate_kerberos();
    else
        perf::auth::negotiate_ntlm();
    s->flow.meta.user_name = user_name;
    s->flow.meta.auth_package = package;
    switch_policy(s, [self = shared_from_this()] {
        remove_proxy_authorization(*self->session_->flow.request);
        std::make_shared<scanning_proxy_request_headers>(self->session_)->scan_headers(std::move(self->extra_));
    });
}

void authenticating_negotiate::authentication_inherited() {
    auto& s = session_;
    OSTRANY_SESSION_DEBUG(s, "authentication_inherited, user name: " + s->flow.meta.user_name +
                                 ", package: " + s->flow.meta.auth_package);
    remove_proxy_authorization(*s->flow.request);
    std::make_shared<scanning_proxy_request_headers>(s)->scan_headers(std::move(extra_));
}

void authenticating_negotiate::ask_for_authentication_and_terminate() {
    OSTRANY_SESSION_DEBUG(session_, "asking for authentication and then terminating the connection");
    http::headers headers;
    headers.add("Proxy-Authenticate", "Negotiate");
    std::make_shared<replying_with_plain_error>(session_)->reply_and_terminate(
        407, std::move(headers),
        "The administrator requires all browser requests to be NEGOTIATE authenticated. Please provide "
        "authentication credentials.");
}

}  // namespace network
