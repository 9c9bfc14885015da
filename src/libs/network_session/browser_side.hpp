#pragma once
// The browser side of a session: the accepted connection, its admission by the limiter, the session's
// one time-out, the bytes of the browser's next request and the authentication state of the
// connection. Made with the session; lives as long as it.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "libs/network_session/lazy_limit.hpp"
#include "libs/network_session/session_services.hpp"
#include "libs/network_session/transports.hpp"

namespace auth::negotiate { class verifier; }
namespace network::client { class conn; }

namespace network {

// A connection as the listener accepted it, before the policy says whether it is throttled.
struct accepted_peer {
    std::string user_ip;
    std::string proxy_ip;
    std::string client_name;
    std::shared_ptr<tcp_socket> acceptee;
    std::shared_ptr<tls_stream> sacceptee;
    // The browser's address as the accept gave it; without it the connection asks the socket.
    std::optional<boost::asio::ip::tcp::endpoint> remote;
    // The socket sends each write at once already (the listener's option).
    bool no_delay = false;
};

class browser_side {
public:
    explicit browser_side(const session_services& services);
    // Releases the limiter's count of the connection when it admitted it.
    ~browser_side();
    browser_side(const browser_side&) = delete;
    browser_side& operator=(const browser_side&) = delete;

    const session_services& services() const { return services_; }

    // ---- the connection ----

    // The sockets the listener accepted (one of them), before anything reads from them.
    void accepted(const accepted_peer& peer);
    // The connection every state after the accept reads and writes, made once the policy has said
    // whether it is throttled.
    void attach(std::shared_ptr<client::conn> conn);
    bool attached() const { return static_cast<bool>(conn_); }
    client::conn& conn() const { return *conn_; }
    // A share of the connection, for a state that lends its buffer across a write.
    const std::shared_ptr<client::conn>& shared_conn() const { return conn_; }
    const std::string& client_ip() const { return client_ip_; }

    // The lowest socket of the connection while it is still open to the session (plain, or under the
    // TLS listener's layer).
    std::shared_ptr<tcp_socket> socket() const;
    // The TLS listener's layer; null on a plain listener.
    std::shared_ptr<tls_stream> listener_tls() const { return sacceptee_.lock(); }
    std::shared_ptr<tcp_socket> accepted_socket() const { return acceptee_.lock(); }
    // The connection sends each write at once. Bodies and tunnels leave in the pieces one read took:
    // without this, a write smaller than a segment would wait for the browser to acknowledge the one
    // before, and a browser waiting for the rest of a message (a TLS record) delays that.
    void send_without_delay() const;
    // Closes the socket under every layer; pending operations complete with an error.
    void close();

    // ---- admission ----

    // The limiter counted this connection: only then is it released.
    void admitted() { admitted_ = true; }

    // ---- the session's one time limit ----

    // A new limit replaces the armed one; when it runs out the connection is closed, so the pending
    // operation completes with an error, and `timed_out` says why.
    void arm_timeout(std::chrono::steady_clock::duration limit);
    void cancel_timeout();
    bool timed_out() const { return timed_out_; }
    // A limit of a state ran out: the connection is closed for it, as by the session's own limit.
    void time_out();

    // ---- between two requests ----

    // Bytes the browser sent after a complete request: the start of its next request head.
    std::string pending_request_bytes;
    // The browser asked to close after this transaction (its request no longer says so once its
    // proxy-only and hop-by-hop headers are stripped for the origin).
    bool close_requested = false;
    // Keeps the bytes that followed a complete request as the start of the next one; false (nothing
    // kept) when they would be more than a request head may hold.
    bool keep_pending(std::string bytes);

    // ---- authentication ----

    // The Negotiate reply token that the next answer carries; empty when none is due.
    std::string nreply_token;
    // The Negotiate exchange in progress on this connection; empty between exchanges.
    std::shared_ptr<auth::negotiate::verifier> negotiate;
    // Makes the verifier of a new Negotiate exchange; empty: the platform's.
    std::function<std::shared_ptr<auth::negotiate::verifier>()> negotiate_factory;

    // Ends the connection with a reset, at once: what the browser has not taken yet is dropped (a
    // close would let it read a cut body as whole).
    void reset();
    // A write to the browser made no progress within its limit: the connection is reset for it, and
    // `timed_out` says why.
    void reset_for_time_out();

private:
    const session_services& services_;
    std::shared_ptr<client::conn> conn_;
    std::string client_ip_;
    std::weak_ptr<tcp_socket> acceptee_;
    std::weak_ptr<tls_stream> sacceptee_;
    bool admitted_ = false;
    bool timed_out_ = false;
    mutable bool no_delay_set_ = false;
    lazy_limit timeout_;
    bool timeout_action_set_ = false;
};

}  // namespace network
