#include <spdlog/spdlog.h>

#include "include.core/records/http_headers.hpp"
#include "include.core/records/proxy_error.hpp"
#include "include.core/utility/log/rate_limit.hpp"
#include "libs.core/auth/negotiate.hpp"
#include "libs.core/auth/verifier.hpp"
#include "libs/network_session/authentication.hpp"
#include "libs/perf/counters.hpp"
#include "libs/workers/submit.hpp"

namespace network {

namespace {

using verifier_maker = std::function<std::shared_ptr<auth::negotiate::verifier>()>;

verifier_maker new_verifier(const session_services& services, const browser_side& browser) {
    if (browser.negotiate_factory) return browser.negotiate_factory;
    // The front keeps the service's credentials, so an exchange does not acquire them again.
    return [front = services.verifier] { return front->negotiate_verifier(); };
}

// What a step on a worker hands back to the strand.
struct step_outcome {
    std::shared_ptr<auth::negotiate::verifier> verifier;
    auth::negotiate::token token;
    auth::negotiate::result result;
};

}  // namespace

authenticating_negotiate::authenticating_negotiate(session_ptr hold, const session_services& services,
                                                   browser_side& browser, transaction& tx)
    : hold_(std::move(hold)), services_(services), browser_(browser), tx_(tx) {
    if (!services_.verifier) throw OSTRANY_PROXY_ERROR("verifier is null");
    OSTRANY_SESSION_DEBUG(services_, "constructed");
}

void authenticating_negotiate::authenticate(std::string extra) {
    extra_ = std::move(extra);
    const auto& meta = tx_.flow().meta;
    if (!meta.user_name.empty() && http::detail::iequals(meta.auth_package, "ntlm")) {
        OSTRANY_SESSION_DEBUG(services_,
                              "connection was already authenticated previously as NTLM, inheriting auth info");
        authentication_inherited();
        return;
    }
    const auto creds = parse_credentials(tx_.request());
    if (!creds.first.empty() && !http::detail::iequals(creds.first, "negotiate")) {
        OSTRANY_SESSION_DEBUG(services_, "credentials supplied by the browser are not 'negotiate', replying with 407 "
                                         "and terminating connection");
        ask_for_authentication_and_terminate();
        return;
    }
    OSTRANY_SESSION_DEBUG(services_,
                          "the auth is not inherited, need to verify, lets see where we are in the process");
    if (browser_.negotiate) {
        if (creds.first.empty()) {
            // A browser that gives up half-way starts again on a new connection.
            OSTRANY_SESSION_DEBUG(services_, "no credentials supplied by the browser during an unfinished exchange, "
                                             "replying with 407 and terminating connection");
            browser_.negotiate.reset();
            ask_for_authentication_and_terminate();
            return;
        }
        OSTRANY_SESSION_DEBUG(services_,
                              "verifier is already present on this connection, it is a continuation of negotiate auth");
        continue_negotiate_auth(creds);
        return;
    }
    OSTRANY_SESSION_DEBUG(services_, "no verifier on this connection yet, it is a new negotiate auth");
    if (creds.first.empty()) {
        OSTRANY_SESSION_DEBUG(services_,
                              "no credentials supplied by the browser, replying with 407 and terminating connection");
        ask_for_authentication_and_terminate();
        return;
    }
    start_negotiate_auth(creds);
}

void authenticating_negotiate::start_negotiate_auth(const credentials& creds) {
    auth::negotiate::token token;
    token.step = 0;
    token.payload = creds.second;
    run_step(new_verifier(services_, browser_), nullptr, std::move(token), creds);
}

void authenticating_negotiate::continue_negotiate_auth(const credentials& creds) {
    auth::negotiate::token token;
    token.step = 1;
    token.payload = creds.second;
    run_step({}, browser_.negotiate, std::move(token), creds);
}

// A step (and the making of a new exchange's verifier, which may acquire credentials) calls the
// security library and may wait on it: it runs on a worker. The connection reads its next request only
// once this step's answer has been sent, so the steps of one exchange stay in order.
void authenticating_negotiate::run_step(std::function<std::shared_ptr<auth::negotiate::verifier>()> make,
                                        std::shared_ptr<auth::negotiate::verifier> verifier,
                                        auth::negotiate::token token, const credentials& creds) {
    const bool stored = verifier != nullptr;
    OSTRANY_SESSION_DEBUG(services_, "running the negotiate step on a worker");
    workers::submit(
        services_.workers, *services_.strand,
        [make = std::move(make), verifier = std::move(verifier), token = std::move(token)]() mutable {
            step_outcome out{verifier, std::move(token), {}};
            if (!out.verifier) out.verifier = make();
            if (!out.verifier) throw OSTRANY_PROXY_ERROR("negotiate verifier is null");
            out.result = out.verifier->step(out.token);
            return out;
        },
        [self = shared_from_this(), stored, creds](std::exception_ptr error, step_outcome out) {
            try {
                self->tx_.flow().timings.auth.end = flow_timings::now();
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
        if (stored) browser_.negotiate.reset();
        OSTRANY_SESSION_DEBUG(services_, "the negotiate step could not run: " + why);
        steps::fail_plain_request(
            hold_, 503, "Proxy was not able to check the credentials of the request now. Error: " + why + ".");
        return;
    }
    // A step that raised drops the connection, as it did when it ran on the strand.
    throw OSTRANY_PROXY_ERROR("negotiate step failed: " + why);
}

void authenticating_negotiate::step_done(const std::shared_ptr<auth::negotiate::verifier>& verifier, bool stored,
                                         auth::negotiate::token& token, const auth::negotiate::result& result,
                                         const credentials&) {
    using r = auth::negotiate::result;
    if (result.status == r::complete) {
        if (stored) browser_.negotiate.reset();
        if (result.user_name.empty()) {
            // A context that names nobody (an anonymous or empty principal) authenticates no one.
            failed("the exchange completed without a user name, package: " + result.text);
            return;
        }
        browser_.nreply_token = token.payload;
        authentication_completed(result.user_name, result.text);
        return;
    }
    if (result.status == r::continue_needed) {
        if (token.payload.empty()) throw OSTRANY_PROXY_ERROR("authentication in-process with empty payload");
        if (!stored) browser_.negotiate = verifier;
        steps::proceed_with_negotiate(hold_, token, std::move(extra_));
        return;
    }
    failed(result.text);
}

void authenticating_negotiate::failed(const std::string& error) {
    OSTRANY_SESSION_DEBUG(services_, "failed to authenticate, error: " + error);
    // The browser's token is a credential: the record says only that there was one.
    OSTRANY_SESSION_DEBUG(services_, "failed payload: *** masked ***");
    static utility::log::rate_limit limit;
    if (std::uint64_t held = 0; limit.admit(held))
        spdlog::warn("authenticating_negotiate - client {} failed to authenticate, error: {}{}",
                     tx_.flow().meta.user_ip, error, utility::log::suppressed_note(held));
    ask_for_authentication_and_terminate();
}

void authenticating_negotiate::authentication_completed(const std::string& user_name, const std::string& package) {
    OSTRANY_SESSION_DEBUG(services_, "authentication_completed, user name: " + user_name + ", package: " + package);
    if (http::detail::iequals(package, "kerberos"))
        perf::auth::negotiate_kerberos();
    else
        perf::auth::negotiate_ntlm();
    auto& meta = tx_.flow().meta;
    meta.user_name = user_name;
    meta.auth_package = package;
    steps::switch_policy(hold_, [self = shared_from_this()] {
        remove_proxy_authorization(self->tx_.request());
        steps::scan_proxy_request_head(self->hold_, std::move(self->extra_));
    });
}

void authenticating_negotiate::authentication_inherited() {
    const auto& meta = tx_.flow().meta;
    OSTRANY_SESSION_DEBUG(services_, "authentication_inherited, user name: " + meta.user_name +
                                         ", package: " + meta.auth_package);
    remove_proxy_authorization(tx_.request());
    steps::scan_proxy_request_head(hold_, std::move(extra_));
}

void authenticating_negotiate::ask_for_authentication_and_terminate() {
    OSTRANY_SESSION_DEBUG(services_, "asking for authentication and then terminating the connection");
    http::headers headers;
    headers.add("Proxy-Authenticate", "Negotiate");
    steps::reply_plain_error(
        hold_, 407, std::move(headers),
        "The administrator requires all browser requests to be NEGOTIATE authenticated. Please provide "
        "authentication credentials.");
}

}  // namespace network
