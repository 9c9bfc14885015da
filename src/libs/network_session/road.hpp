#pragma once
// The request road between the parsed head and the origin: the request scan and the origin connector
// with its parallel connects.
#include <chrono>
#include <exception>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "include.core/records/http_headers.hpp"
#include "libs/network_session/messages.hpp"
#include "libs/network_session/origin_side.hpp"
#include "libs/network_session/session_services.hpp"
#include "libs/network_session/steps.hpp"
#include "libs/network_session/transaction.hpp"
#include "libs/network_session/transports.hpp"

namespace br { class policy_run; }

namespace flt { class engines; }

namespace network {

// Runs within the call that made it (a temporary).
// Kept by its scan while a filter step of the head is out on a pool.
class scanning_request_headers : public std::enable_shared_from_this<scanning_request_headers> {
public:
    scanning_request_headers(session_ptr hold, const session_services& services, transaction& tx);
    virtual ~scanning_request_headers() = default;
    void scan_headers(std::string extra);

protected:
    void scanned(std::exception_ptr error, const std::shared_ptr<br::policy_run>& run, std::string extra);

    virtual void block(const std::string& text) = 0;
    virtual void next_step(std::string extra) = 0;
    virtual bool postpone_block(const br::verdict& verdict) = 0;

    session_ptr hold_;
    const session_services& services_;
    transaction& tx_;
};

class scanning_proxy_request_headers final : public scanning_request_headers {
public:
    scanning_proxy_request_headers(session_ptr hold, const session_services& services, transaction& tx);

protected:
    void block(const std::string& text) override;
    void next_step(std::string extra) override;
    bool postpone_block(const br::verdict& verdict) override;
};

class scanning_origin_request_headers final : public scanning_request_headers {
public:
    scanning_origin_request_headers(session_ptr hold, const session_services& services, origin_side& origin,
                                    transaction& tx);

protected:
    void block(const std::string& text) override;
    void next_step(std::string extra) override;
    bool postpone_block(const br::verdict& verdict) override;

private:
    origin_side& origin_;
};

using endpoint_list = std::vector<boost::asio::ip::tcp::endpoint>;
using socket_list = std::vector<std::shared_ptr<tcp_socket>>;

// The input of one parallel connect: one fresh socket per endpoint, in the same order, and how long
// the connects may take (zero: no limit of their own).
struct connect_info {
    endpoint_list endpoints;
    socket_list sockets;
    std::chrono::steady_clock::duration time_limit{};
};

using connect_callback = std::function<void(const boost::system::error_code&, std::shared_ptr<tcp_socket>)>;

// Connects to all endpoints of a batch at once and reports once: the first success wins and the
// others are closed; a failure is reported only when every connect has failed, with the last error.
// Connects still pending when the time limit runs out fail with "timed out".
class async_connector : public std::enable_shared_from_this<async_connector> {
public:
    async_connector(session_ptr hold, const session_services& services);
    void async_connect(connect_info info, connect_callback callback);
    void handle_connect_safe(boost::system::error_code error, const std::shared_ptr<tcp_socket>& socket,
                             const connect_callback& callback);
    // The address the winning socket connected to, once the callback reported a success.
    const boost::asio::ip::tcp::endpoint& winner() const { return winner_; }

private:
    struct pending {
        std::shared_ptr<tcp_socket> socket;
        boost::asio::ip::tcp::endpoint endpoint;
    };
    // Removes the socket (found by identity) and its endpoint from the pending lists.
    bool take_pending(const std::shared_ptr<tcp_socket>& socket, pending& out);
    void handle_time_limit(const boost::system::error_code& error);
    void close_pending();

    std::mutex mutex_;
    session_ptr hold_;
    const session_services& services_;
    endpoint_list pending_endpoints_;
    socket_list pending_sockets_;
    bool fired_ = false;
    bool timed_out_ = false;
    boost::asio::steady_timer timer_;
    boost::asio::ip::tcp::endpoint winner_;
};

class origin_connector : public std::enable_shared_from_this<origin_connector> {
public:
    origin_connector(session_ptr hold, const session_services& services, origin_side& origin, transaction& tx);
    void connect(network::target target, connection_action action, std::string extra);
    // Opens the origin connection of a request whose head is already read again: a request addressed
    // to the proxy connects to its origin, a request inside an intercepted tunnel to the tunnel's
    // target, with TLS under the tunnel's server name. Once the connection is the origin side's,
    // `then` goes on with the request; failures answer the browser with the connector's pages.
    void reconnect(std::function<void()> then);

    void handle_resolve(const boost::system::error_code& error, const endpoint_list& results);
    // Scans the addresses (steps out on a pool resume on the strand), then calls `then` with the verdict.
    void scan_endpoints(const endpoint_list& list, std::function<void(br::verdict)> then);
    void connect_endpoints(const endpoint_list& list);
    void scanned_endpoints(const endpoint_list& list, const br::verdict& verdict);
    void handle_connect(const boost::system::error_code& error, const std::shared_ptr<tcp_socket>& socket,
                        const boost::asio::ip::tcp::endpoint& peer);
    void fail(std::int32_t code, const std::string& message);

    static std::vector<std::string> collect_endpoint_addresses(const endpoint_list& list);
    // The next batch: the first `parallel_n` endpoints of `list` (which is cut to them), each with a
    // new socket on the session's strand.
    static connect_info make_connect_info(const session_services& services, endpoint_list& list);

private:
    void handle_dns_time_limit(const boost::system::error_code& error);
    void start_batch();
    // `peer`: the address the socket connected to.
    void connected(const std::shared_ptr<tcp_socket>& socket, const boost::asio::ip::tcp::endpoint& peer);

    session_ptr hold_;
    const session_services& services_;
    origin_side& origin_;
    transaction& tx_;
    connection_action action_ = connection_action::plain_origin;
    network::target target_;
    std::string extra_;
    std::function<void()> then_;
    // Made only for a look-up: an origin in the cache (or a literal address there) needs none.
    std::optional<boost::asio::steady_timer> dns_timer_;
    bool resolved_ = false;  // the resolution completed or ran out of time; later news is ignored
    endpoint_list untried_;  // endpoints of later batches
    std::chrono::steady_clock::time_point connect_deadline_{};
};

// The application the origin addresses name; empty when the engines hold no application detector.
std::string run_endpoints_app_detector(const std::shared_ptr<flt::engines>& engines, const flow_meta& meta,
                                       const std::shared_ptr<br::request>& request,
                                       const std::vector<std::string>& addresses);

}  // namespace network
