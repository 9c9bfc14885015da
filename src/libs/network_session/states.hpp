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
#include "libs/network_session/session.hpp"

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

// Where the request head ends in the bytes received so far, however they were split on arrival.
struct request_head_extent {
    bool complete = false;  // the blank line has arrived
    std::size_t size = 0;   // the head with its blank line; every byte so far while incomplete
};
request_head_extent find_request_head(std::string_view received);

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

enum class body_kind : std::int32_t { no_body = 0, fixed_body = 1, chuncked_body = 2, streamed_body = 3, unknown_body = 4 };

struct body_info {
    body_kind kind = body_kind::no_body;
    std::uint64_t size = 0;
};

std::string body_kind_to_string(body_kind kind);
std::string find_header(const http::headers& headers, std::string_view name);
// The body a request head declares; throws for a Content-Length that is not a number and for an
// unknown Transfer-Encoding.
body_info body_present(const br::request& request);
// What each connection style refuses in a parsed head; each throws with the reason the browser is told.
void validate_proxy_request(const br::request& request);
void validate_origin_request(const br::request& request);

// Sets the end of a timing pair to now when it goes out of scope.
class stamp_timing_end {
public:
    explicit stamp_timing_end(timing_pair& pair) : pair_(pair) {}
    ~stamp_timing_end() { pair_.end = flow_timings::now(); }
    stamp_timing_end(const stamp_timing_end&) = delete;
    stamp_timing_end& operator=(const stamp_timing_end&) = delete;

private:
    timing_pair& pair_;
};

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

void terminate_session(const std::shared_ptr<network::session>& session, const boost::system::error_code& error);
void finish_flow_counters(network::session& session);
void record_history(const std::shared_ptr<network::session>& session);
bool client_asked_to_close(const std::shared_ptr<br::request>& request);
bool origin_asked_to_close(const br::response& response);
network::flow make_next_flow(std::uint64_t id, const network::flow& current);
// Lets the browser connection go after the last reply: shut down sending, drain for a while, close.
void close_client(const std::shared_ptr<network::session>& session);

// ---- plain error replies ----

using page_variables = std::map<std::string, std::string>;

class replying_with_plain_error : public std::enable_shared_from_this<replying_with_plain_error> {
public:
    explicit replying_with_plain_error(std::shared_ptr<network::session> session);
    void reply_and_terminate(std::int32_t code, http::headers headers, const std::string& message);

private:
    void handle_write(const boost::system::error_code& error);

    std::shared_ptr<network::session> session_;
    std::string response_;
};

void fail_plain_request(const std::shared_ptr<network::session>& session, std::int32_t code,
                        const std::string& message);
void fill_page_variables(const network::session& session, std::int32_t code, page_variables& variables);
void fill_verdict_variables(const network::session& session, page_variables& variables);
std::string categories_to_string(std::uint64_t mask);
std::string timings_to_string(const flow_timings& timings);
std::string filter_timings_to_string(const filter_durations& durations);
void add_informational_headers(const network::session& session, http::headers& headers);
void add_negotiate_header(network::session& session, http::headers& headers);
std::shared_ptr<br::response> make_response(const std::string& text);

}  // namespace network

namespace flt {
std::string filter_to_string(std::uint32_t filter);
}  // namespace flt
