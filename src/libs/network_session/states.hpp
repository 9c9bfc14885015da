#pragma once
// The session states of the client side, from the accepted connection to the end of a transaction,
// and the small helpers they share.
#include <cstdint>
#include <memory>
#include <string>

#include <boost/noncopyable.hpp>
#include <boost/system/error_code.hpp>

#include "include.core/records/http_headers.hpp"
#include "libs/network_session/browser_side.hpp"
#include "libs/network_session/messages.hpp"
#include "libs/network_session/origin_side.hpp"
#include "libs/network_session/session_services.hpp"
#include "libs/network_session/steps.hpp"
#include "libs/network_session/transaction.hpp"

namespace network {

// ---- accepted connection and client limits ----

class accepted_connection : public std::enable_shared_from_this<accepted_connection> {
public:
    accepted_connection(session_ptr hold, const session_services& services, browser_side& browser, transaction& tx);
    // Chooses the connection's policy (on the services pool when it needs the directory), then
    // carries on with `policy_chosen`.
    void process(accepted_peer peer);
    void policy_chosen(accepted_peer peer);
    std::shared_ptr<client::conn> make_client_connection(const accepted_peer& peer);

private:
    session_ptr hold_;
    const session_services& services_;
    browser_side& browser_;
    transaction& tx_;
};

class check_client_connection_limits : public std::enable_shared_from_this<check_client_connection_limits> {
public:
    check_client_connection_limits(session_ptr hold, const session_services& services, browser_side& browser);
    void start(bool skip_limits);

private:
    session_ptr hold_;
    const session_services& services_;
    browser_side& browser_;
};

// ---- waiting for a request head ----

class waiting_for_request : boost::noncopyable, public std::enable_shared_from_this<waiting_for_request> {
public:
    waiting_for_request(session_ptr hold, const session_services& services, browser_side& browser,
                        const transaction& tx);
    virtual ~waiting_for_request() = default;
    void start();
    void handle_read_from_client(const boost::system::error_code& error, std::size_t bytes_transferred);

protected:
    virtual void create_parser() = 0;
    void read();
    // Parses the head once it is complete, refuses one that grows too large, else reads on.
    void look_for_head();

    session_ptr hold_;
    const session_services& services_;
    browser_side& browser_;
    std::string accumulated_;
    bool first_of_connection_;
};

class waiting_for_proxy_request final : public waiting_for_request {
public:
    waiting_for_proxy_request(session_ptr hold, const session_services& services, browser_side& browser,
                              const transaction& tx);

protected:
    void create_parser() override;
};

class waiting_for_origin_request final : public waiting_for_request {
public:
    waiting_for_origin_request(session_ptr hold, const session_services& services, browser_side& browser,
                               const transaction& tx);

protected:
    void create_parser() override;
};

// ---- parsing request heads ----

// The steps from here to the scan of the head run within the call that made them: each is a
// temporary, never shared.
class parsing_request_headers : boost::noncopyable {
public:
    parsing_request_headers(session_ptr hold, const session_services& services, const origin_side& origin,
                            transaction& tx);
    virtual ~parsing_request_headers() = default;
    void parse(const std::string& data);

protected:
    virtual std::int32_t style() const = 0;
    virtual void validate(const br::request& request) = 0;
    virtual void next_step(std::string rest) = 0;

    session_ptr hold_;
    const session_services& services_;
    // Inside an intercepted tunnel, where the tunnel goes.
    const origin_side& origin_;
    transaction& tx_;
};

class parsing_proxy_request_headers final : public parsing_request_headers {
public:
    parsing_proxy_request_headers(session_ptr hold, const session_services& services, const origin_side& origin,
                                  transaction& tx);

protected:
    std::int32_t style() const override;
    void validate(const br::request& request) override;
    void next_step(std::string rest) override;
};

class parsing_origin_request_headers final : public parsing_request_headers {
public:
    parsing_origin_request_headers(session_ptr hold, const session_services& services, const origin_side& origin,
                                   transaction& tx);

protected:
    std::int32_t style() const override;
    void validate(const br::request& request) override;
    void next_step(std::string rest) override;
};

// ---- transaction completion and termination ----

// Writes the transaction's access log line; the transaction has no filter step left.
void record_history(transaction& tx);

// Runs within the call that made it (a temporary).
class complete_transaction {
public:
    complete_transaction(session_ptr hold, browser_side& browser, origin_side& origin, transaction& tx)
        : hold_(std::move(hold)), browser_(browser), origin_(origin), tx_(tx) {}
    void complete_and_continue_if_possible();

private:
    session_ptr hold_;
    browser_side& browser_;
    origin_side& origin_;
    transaction& tx_;
};

class finish_transaction : public std::enable_shared_from_this<finish_transaction> {
public:
    finish_transaction(session_ptr hold, const session_services& services, browser_side& browser,
                       origin_side& origin, transaction& tx)
        : hold_(std::move(hold)), services_(services), browser_(browser), origin_(origin), tx_(tx) {}
    void finish_and_close();

private:
    session_ptr hold_;
    const session_services& services_;
    browser_side& browser_;
    origin_side& origin_;
    transaction& tx_;
};

class terminate_transaction : public std::enable_shared_from_this<terminate_transaction> {
public:
    terminate_transaction(session_ptr hold, browser_side& browser, origin_side& origin, transaction& tx)
        : hold_(std::move(hold)), browser_(browser), origin_(origin), tx_(tx) {}
    void terminate_with_error(const boost::system::error_code& error);

private:
    session_ptr hold_;
    browser_side& browser_;
    origin_side& origin_;
    transaction& tx_;
};

// ---- plain error replies ----

class replying_with_plain_error : public std::enable_shared_from_this<replying_with_plain_error> {
public:
    replying_with_plain_error(session_ptr hold, const session_services& services, browser_side& browser,
                              transaction& tx);
    void reply_and_terminate(std::int32_t code, http::headers headers, const std::string& message);

private:
    void handle_write(const boost::system::error_code& error);

    session_ptr hold_;
    const session_services& services_;
    browser_side& browser_;
    transaction& tx_;
    std::string response_;
};

}  // namespace network
