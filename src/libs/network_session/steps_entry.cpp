#include "libs/network_session/session.hpp"
#include "libs/network_session/steps.hpp"

#include "libs.core/auth/negotiate.hpp"
#include "libs/network_session/authentication.hpp"
#include "libs/network_session/states.hpp"
#include "libs/perf/counters.hpp"
#include "libs/network_session/pooled.hpp"

// The steps into the entry states: each gives its state the parts it uses.
namespace network::steps {

// ---- entry and end of a transaction ----

void accept(const session_ptr& s, accepted_peer peer) {
    std::make_shared<accepted_connection>(s, s->services(), s->browser(), s->tx())->process(std::move(peer));
}

void wait_for_proxy_request(const session_ptr& s) {
    make_pooled<waiting_for_proxy_request>(s, s->services(), s->browser(), s->tx())->start();
}

void wait_for_origin_request(const session_ptr& s) {
    make_pooled<waiting_for_origin_request>(s, s->services(), s->browser(), s->tx())->start();
}

void parse_proxy_request_head(const session_ptr& s, const std::string& data) {
    parsing_proxy_request_headers(s, s->services(), s->origin(), s->tx()).parse(data);
}

void parse_origin_request_head(const session_ptr& s, const std::string& data) {
    parsing_origin_request_headers(s, s->services(), s->origin(), s->tx()).parse(data);
}

void complete_transaction(const session_ptr& s) {
    network::complete_transaction(s, s->browser(), s->origin(), s->tx()).complete_and_continue_if_possible();
}

void finish_transaction(const session_ptr& s) {
    std::make_shared<network::finish_transaction>(s, s->services(), s->browser(), s->origin(), s->tx())
        ->finish_and_close();
}

void terminate(const session_ptr& s, const boost::system::error_code& error) {
    OSTRANY_SESSION_DEBUG(s->services(), "terminate_session");
    std::make_shared<terminate_transaction>(s, s->browser(), s->origin(), s->tx())->terminate_with_error(error);
}

void fail_plain_request(const session_ptr& s, std::int32_t code, const std::string& message) {
    OSTRANY_SESSION_DEBUG(s->services(), "fail_plain_request");
    // A request the proxy refuses as the client's fault; a block (403) and a challenge (407) are not.
    if (code >= 400 && code < 500 && code != 403 && code != 407) perf::client::request_error();
    reply_plain_error(s, code, {}, message);
}

void reply_plain_error(const session_ptr& s, std::int32_t code, http::headers headers, const std::string& message) {
    std::make_shared<replying_with_plain_error>(s, s->services(), s->browser(), s->tx())
        ->reply_and_terminate(code, std::move(headers), message);
}

void record_transaction(const session_ptr& s) { record_history(s->tx()); }

// ---- authentication ----

void check_authentication(const session_ptr& s, std::string extra) {
    check_if_authentication_required(s, s->services(), s->tx()).check(std::move(extra));
}

void switch_policy(const session_ptr& s, std::function<void()> next) {
    // Chosen again in the transaction's own generation for the authenticated identity; a processor is
    // never carried over from another generation.
    choose_policy(s, s->tx().flow().generation, std::move(next), policy_choice::authenticated);
}

void authenticate_basic(const session_ptr& s, std::string extra) {
    std::make_shared<authenticating_basic>(s, s->services(), s->tx())->authenticate(std::move(extra));
}

void authenticate_labels(const session_ptr& s, std::string extra) {
    std::make_shared<authenticating_labels>(s, s->services(), s->tx())->authenticate(std::move(extra));
}

void authenticate_negotiate(const session_ptr& s, std::string extra) {
    std::make_shared<authenticating_negotiate>(s, s->services(), s->browser(), s->tx())->authenticate(std::move(extra));
}

void proceed_with_negotiate(const session_ptr& s, const auth::negotiate::token& token, std::string extra) {
    std::make_shared<proceeding_with_negotiate>(s, s->services(), s->browser(), s->tx())
        ->proceed(token, std::move(extra));
}

// ---- request road ----

void connect_origin_if_needed(const session_ptr& s, std::string extra) {
    check_if_origin_connect_needed(s, s->services(), s->origin(), s->tx()).connect(std::move(extra));
}

}  // namespace network::steps
