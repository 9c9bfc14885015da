#pragma once
// Proxy authentication: whether a request must authenticate, the Basic, address-label and Negotiate
// exchanges, and whether the request can then use the origin connection the session already holds.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/system/error_code.hpp>

#include "libs.core/auth/basic.hpp"
#include "libs.core/auth/negotiate.hpp"
#include "libs.core/protocol/chunks.hpp"
#include "libs/network_session/browser_side.hpp"
#include "libs/network_session/messages.hpp"
#include "libs/network_session/origin_side.hpp"
#include "libs/network_session/session_services.hpp"
#include "libs/network_session/steps.hpp"
#include "libs/network_session/transaction.hpp"

namespace network {

// {scheme, payload} of the request's Proxy-Authorization header: the value split at its first
// space; both empty without the header or without a space in its value.
std::pair<std::string, std::string> parse_credentials(const br::request& request);

// Removes every Proxy-Authorization header of the request.
void remove_proxy_authorization(br::request& request);

inline constexpr const char* basic_package = "local_users_database";
inline constexpr const char* labels_package = "address_labels";

// Runs within the call that made it (a temporary).
class check_if_authentication_required {
public:
    check_if_authentication_required(session_ptr hold, const session_services& services, transaction& tx);
    void check(std::string extra);

private:
    session_ptr hold_;
    const session_services& services_;
    transaction& tx_;
};

class authenticating_request : public std::enable_shared_from_this<authenticating_request> {
public:
    authenticating_request(session_ptr hold, const session_services& services, transaction& tx);
    void authenticate(auth_mode mode, std::string extra);

private:
    session_ptr hold_;
    transaction& tx_;
};

// Runs within the call that made it (a temporary).
class check_if_origin_connect_needed {
public:
    check_if_origin_connect_needed(session_ptr hold, const session_services& services, origin_side& origin,
                                   transaction& tx);
    void connect(std::string extra);

private:
    session_ptr hold_;
    const session_services& services_;
    origin_side& origin_;
    transaction& tx_;
};

class authenticating_basic : public std::enable_shared_from_this<authenticating_basic> {
public:
    authenticating_basic(session_ptr hold, const session_services& services, transaction& tx);
    void authenticate(std::string extra);
    void authentication_completed(const std::string& user_name);
    void ask_for_authentication_and_terminate();

private:
    void checked(const auth::basic::result& answer);
    void digest_done(std::exception_ptr error, const auth::basic::result& answer);

    session_ptr hold_;
    const session_services& services_;
    transaction& tx_;
    std::string extra_;
};

class authenticating_labels : public std::enable_shared_from_this<authenticating_labels> {
public:
    authenticating_labels(session_ptr hold, const session_services& services, transaction& tx);
    void authenticate(std::string extra);
    void authentication_completed(const std::string& label);

private:
    session_ptr hold_;
    const session_services& services_;
    transaction& tx_;
    std::string extra_;
};

class authenticating_negotiate : public std::enable_shared_from_this<authenticating_negotiate> {
public:
    using credentials = std::pair<std::string, std::string>;

    authenticating_negotiate(session_ptr hold, const session_services& services, browser_side& browser,
                             transaction& tx);
    void authenticate(std::string extra);
    void start_negotiate_auth(const credentials& creds);
    void continue_negotiate_auth(const credentials& creds);
    void authentication_completed(const std::string& user_name, const std::string& package);
    void authentication_inherited();
    void ask_for_authentication_and_terminate();

private:
    // What a verifier step ends in; `stored` tells whether the verifier is the connection's.
    void run_step(std::function<std::shared_ptr<auth::negotiate::verifier>()> make,
                  std::shared_ptr<auth::negotiate::verifier> verifier, auth::negotiate::token token,
                  const credentials& creds);
    void step_failed(std::exception_ptr error, bool stored);
    void step_done(const std::shared_ptr<auth::negotiate::verifier>& verifier, bool stored,
                   auth::negotiate::token& token, const auth::negotiate::result& result,
                   const credentials& creds);
    void failed(const std::string& error);

    session_ptr hold_;
    const session_services& services_;
    browser_side& browser_;
    transaction& tx_;
    std::string extra_;
};

// The unfinished exchange: drains the request body, answers with the proxy's token in a 407 on
// the kept connection and waits for the browser's next request.
class proceeding_with_negotiate : public std::enable_shared_from_this<proceeding_with_negotiate> {
public:
    proceeding_with_negotiate(session_ptr hold, const session_services& services, browser_side& browser,
                              transaction& tx);
    void proceed(auth::negotiate::token token, std::string extra);
    void drain_fixed_body(auth::negotiate::token token, std::uint64_t expected);
    void handle_fixed_body_read_from_client(const boost::system::error_code& error, std::size_t bytes_transferred,
                                            std::uint64_t remaining, auth::negotiate::token token);
    // A chunked body goes through the chunked decoder; what follows its end is kept for the next request.
    void drain_chunked_body(auth::negotiate::token token);
    void ask_for_authentication_and_continue(const auth::negotiate::token& token);
    void handle_written_to_client(const boost::system::error_code& error);

private:
    session_ptr hold_;
    const session_services& services_;
    browser_side& browser_;
    transaction& tx_;
    std::string drain_;
    std::string reply_;
    http::chunked_decoder decoder_;
};

}  // namespace network
