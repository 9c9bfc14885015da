#pragma once
// The session states of the client side, from the accepted connection to the end of a transaction,
// and the small helpers they share.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/noncopyable.hpp>
#include <boost/system/error_code.hpp>

#include "include.core/records/http_headers.hpp"
#include "libs/network_session/browser_side.hpp"
#include "libs/network_session/messages.hpp"
#include "libs/network_session/steps.hpp"
#include "libs/network_session/transaction.hpp"

namespace network {

// ---- accepted connection and client limits ----

class accepted_connection : public std::enable_shared_from_this<accepted_connection> {
public:
    explicit accepted_connection(std::shared_ptr<network::session> session);
    // Chooses the connection's policy (on the services pool when it needs the directory), then
    // carries on with `policy_chosen`.
    void process(accepted_peer peer);
    void policy_chosen(accepted_peer peer);
    std::shared_ptr<client::conn> make_client_connection(const accepted_peer& peer);

private:
    std::shared_ptr<network::session> session_;
};

class check_client_connection_limits : public std::enable_shared_from_this<check_client_connection_limits> {
public:
    explicit check_client_connection_limits(std::shared_ptr<network::session> session);
    void start(bool skip_limits);

private:
    std::shared_ptr<network::session> session_;
};

// ---- waiting for a request head ----

class waiting_for_request : boost::noncopyable, public std::enable_shared_from_this<waiting_for_request> {
public:
    explicit waiting_for_request(std::shared_ptr<network::session> session);
    virtual ~waiting_for_request() = default;
    void start();
    void handle_read_from_client(const boost::system::error_code& error, std::size_t bytes_transferred);

protected:
    virtual void create_parser() = 0;
    void read();
    // Parses the head once it is complete, refuses one that grows too large, else reads on.
    void look_for_head();

    std::shared_ptr<network::session> session_;
    std::string accumulated_;
    bool first_of_connection_;
};

class waiting_for_proxy_request final : public waiting_for_request {
public:
    explicit waiting_for_proxy_request(std::shared_ptr<network::session> session);

protected:
    void create_parser() override;
};

class waiting_for_origin_request final : public waiting_for_request {
public:
    explicit waiting_for_origin_request(std::shared_ptr<network::session> session);

protected:
    void create_parser() override;
};

// ---- parsing request heads ----

// The steps from here to the scan of the head run within the call that made them: each is a
// temporary, never shared.
class parsing_request_headers : boost::noncopyable {
public:
    explicit parsing_request_headers(std::shared_ptr<network::session> session);
    virtual ~parsing_request_headers() = default;
    void parse(const std::string& data);

protected:
    virtual std::int32_t style() const = 0;
    virtual void validate(const br::request& request) = 0;
    virtual void next_step(std::string rest) = 0;

    std::shared_ptr<network::session> session_;
};

class parsing_proxy_request_headers final : public parsing_request_headers {
public:
    explicit parsing_proxy_request_headers(std::shared_ptr<network::session> session);

protected:
    std::int32_t style() const override;
    void validate(const br::request& request) override;
    void next_step(std::string rest) override;
};

class parsing_origin_request_headers final : public parsing_request_headers {
public:
    explicit parsing_origin_request_headers(std::shared_ptr<network::session> session);

protected:
    std::int32_t style() const override;
    void validate(const br::request& request) override;
    void next_step(std::string rest) override;
};

// ---- transaction completion and termination ----

// Runs within the call that made it (a temporary).
class complete_transaction {
public:
    explicit complete_transaction(std::shared_ptr<network::session> session) : session_(std::move(session)) {}
    void complete_and_continue_if_possible();

private:
    std::shared_ptr<network::session> session_;
};

class finish_transaction : public std::enable_shared_from_this<finish_transaction> {
public:
    explicit finish_transaction(std::shared_ptr<network::session> session) : session_(std::move(session)) {}
    void finish_and_close();

private:
    std::shared_ptr<network::session> session_;
};

class terminate_transaction : public std::enable_shared_from_this<terminate_transaction> {
public:
    explicit terminate_transaction(std::shared_ptr<network::session> session) : session_(std::move(session)) {}
    void terminate_with_error(const boost::system::error_code& error);

private:
    std::shared_ptr<network::session> session_;
};

// ---- plain error replies ----

class replying_with_plain_error : public std::enable_shared_from_this<replying_with_plain_error> {
public:
    explicit replying_with_plain_error(std::shared_ptr<network::session> session);
    void reply_and_terminate(std::int32_t code, http::headers headers, const std::string& message);

private:
    void handle_write(const boost::system::error_code& error);

    std::shared_ptr<network::session> session_;
    std::string response_;
};

}  // namespace network

