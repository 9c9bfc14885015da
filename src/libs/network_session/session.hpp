#pragma once
// The per-connection session: the data hub every session state shares, the two listener-facing
// session objects with their factories, and the session's one time-out timer.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/noncopyable.hpp>

#include "include.core/records/flow.hpp"
#include "include.core/records/proxy_error.hpp"
#include "libs.core/protocol/target.hpp"
#include "libs/network_listener/services1.hpp"
#include "libs/network_session/buffer_budget.hpp"
#include "libs/network_session/debugger.hpp"
#include "libs/network_session/lazy_limit.hpp"
#include "libs/network_session/limits.hpp"
#include "libs/network_session/strand.hpp"

namespace auth { class verifier; }
namespace auth::negotiate { class verifier; }
namespace br { class filter; class policy; }
namespace crypto { class ica; }
namespace history { class collector; }
namespace workers { class pool; }
namespace network::client { class conn; }
namespace network::origin { class conn; class sconn; class connector; }

namespace network {

using tcp_socket = boost::asio::ip::tcp::socket;
using tls_stream = boost::asio::ssl::stream<tcp_socket>;

class responder;
struct origin_watch;
class resolver;
class name_lookups;
class limiter;
class throttler;

class session {
public:
    session(std::shared_ptr<boost::asio::io_context> io_context, std::shared_ptr<strand_type> strand);
    virtual ~session();
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    void set_services(const services1& services);

    std::uint64_t id;
    // The listener's settings, shared read-only by all its sessions (never null).
    std::shared_ptr<const listener_config> settings;
    std::shared_ptr<boost::asio::io_context> io_context;
    std::shared_ptr<strand_type> strand;
    std::shared_ptr<network::debugger> debugger;
    std::shared_ptr<crypto::ica> ca;
    std::shared_ptr<network::responder> responder;
    std::shared_ptr<br::filter> filter;
    std::shared_ptr<history::collector> history;
    std::shared_ptr<network::resolver> resolver;
    std::shared_ptr<network::name_lookups> lookups;
    std::shared_ptr<workers::pool> workers;
    std::shared_ptr<workers::pool> service_workers;
    std::shared_ptr<network::limiter> limiter;
    std::string client_ip;
    std::shared_ptr<network::throttler> throttler;
    std::shared_ptr<auth::verifier> verifier;
    std::string nreply_token;
    // The Negotiate exchange in progress on this connection; empty between exchanges.
    std::shared_ptr<auth::negotiate::verifier> negotiate;
    // Makes the verifier of a new Negotiate exchange; empty: the platform's.
    std::function<std::shared_ptr<auth::negotiate::verifier>()> negotiate_factory;
    std::shared_ptr<br::policy> policy;
    std::shared_ptr<client::conn> client;
    network::target target;
    std::shared_ptr<origin::connector> connector;
    std::shared_ptr<origin::conn> origin;
    network::flow flow;
    std::uint64_t flow_counter = 0;
    // The origin connection that has already carried a whole answer: when it is still `origin`, the
    // request goes out on a reused connection.
    std::weak_ptr<origin::conn> answered_origin;
    // The current answer leaves the origin connection unfit for another request.
    bool origin_spent = false;
    // Watches `origin` while it is kept between two requests (idle_origin.hpp).
    std::shared_ptr<network::origin_watch> origin_watch;
    // Time and size limits of this session (the defaults of limits.hpp).
    network::session_limit_values limits;
    // The budget the response bodies held for the filters share, and this session's share of it.
    network::buffer_budget* buffer_budget = &network::buffer_budget::process();
    network::buffer_lease body_lease;

    // Bytes the browser sent after a complete request: the start of its next request head.
    std::string pending_request_bytes;
    // The browser asked to close after this transaction (its request no longer says so once its
    // proxy-only and hop-by-hop headers are stripped for the origin).
    bool client_close_requested = false;

    // The limiter counted this connection: only then does the session release it.
    bool admitted = false;
    // The lowest socket of the browser connection, closed by the time-out.
    std::weak_ptr<tcp_socket> acceptee;
    std::weak_ptr<tls_stream> sacceptee;
    // That socket while it is still open to the session (plain, or under the TLS listener's layer).
    std::shared_ptr<tcp_socket> browser_socket() const;
    // The browser connection sends each write at once. Bodies and tunnels leave in the pieces one read
    // took: without this, a write smaller than a segment would wait for the browser to acknowledge the
    // one before, and a browser waiting for the rest of a message (a TLS record) delays that.
    void send_without_delay() const;
    // Set when the time-out closed the browser connection.
    bool timed_out = false;

    // The session's one time limit, on its strand: a new limit replaces the armed one; when it runs out
    // the browser connection is closed, so the pending operation completes with an error.
    void arm_timeout(std::chrono::steady_clock::duration limit, std::weak_ptr<session> self);
    void cancel_timeout();
    void close_client_socket();

    bool debugging() const { return debugger && debugger->enabled(); }

    // The limits of one response's reads and writes, and of one request body's reads: each state that
    // arms one names its arming, so that a state ending late cannot clear its successor's.
    lazy_limit response_limit;
    lazy_limit request_limit;

private:
    lazy_limit timeout_;
    bool timeout_action_set_ = false;
    mutable bool no_delay_set_ = false;
};

// Arms the session's timer; the timer holds the session only weakly.
void arm_timeout(const std::shared_ptr<session>& s, std::chrono::steady_clock::duration limit);

// Writes a debug record when the session debugs; the text is built only then.
#define OSTRANY_SESSION_DEBUG(sess, text)                                                                   \
    do {                                                                                                    \
        const auto& ostrany_dbg_s = (sess);                                                                 \
        if (ostrany_dbg_s && ostrany_dbg_s->debugging())                                                   \
            ostrany_dbg_s->debugger->append(::network::debug_location{__func__, __FILE__, __LINE__}, (text)); \
    } while (0)

struct accepted_peer {
    std::string user_ip;
    std::string proxy_ip;
    std::string client_name;
    std::shared_ptr<tcp_socket> acceptee;
    std::shared_ptr<tls_stream> sacceptee;
    // The browser's address as the accept gave it; without it the connection asks the socket.
    std::optional<boost::asio::ip::tcp::endpoint> remote;
};

// The addresses of an accepted connection that its listener knows.
struct accepted_addresses {
    boost::asio::ip::tcp::endpoint remote;
    // The text of the listener's own address; empty when it listens on every address, and the
    // session asks the socket which one the connection reached.
    std::string proxy_ip;
};

class plain_session {
public:
    virtual ~plain_session() = default;
    virtual void start(std::shared_ptr<tcp_socket> socket) = 0;
};

class secure_session {
public:
    virtual ~secure_session() = default;
    virtual void start(std::shared_ptr<tls_stream> stream) = 0;
};

class plain_session1 : public std::enable_shared_from_this<plain_session1>,
                       boost::noncopyable,
                       public plain_session {
public:
    plain_session1(std::shared_ptr<boost::asio::io_context> ios, std::shared_ptr<strand_type> strand,
                   const services1& s);
    // Takes over the socket; throws "remote_endpoint" when the peer is already gone.
    void start(std::shared_ptr<tcp_socket> socket) override;
    // The same with the addresses the listener knows.
    void start(std::shared_ptr<tcp_socket> socket, const accepted_addresses& addresses);

    std::shared_ptr<network::session> session;
};

class secure_session1 : public std::enable_shared_from_this<secure_session1>,
                        boost::noncopyable,
                        public secure_session {
public:
    secure_session1(std::shared_ptr<boost::asio::io_context> ios, std::shared_ptr<strand_type> strand,
                    const services1& s);
    // Takes over the TLS stream and starts the server handshake; in certificate-authentication
    // mode the handshake fails unless the browser presents a certificate of an accepted authority.
    void start(std::shared_ptr<network::tls_stream> stream) override;
    void start(std::shared_ptr<network::tls_stream> stream, const accepted_addresses& addresses);
    // True when the listener authenticates by client certificate and the client's policy does
    // not waive authentication.
    bool client_certificate_required() const;
    // The browser's certificate (owned by the caller), null when it sent none.
    std::shared_ptr<X509> peer_certificate() const;
    void handle_handshake(const boost::system::error_code& error);

    std::shared_ptr<network::tls_stream> tls_stream;
    std::shared_ptr<network::session> session;
    std::string client_ip;
    std::string proxy_ip;
    std::optional<boost::asio::ip::tcp::endpoint> remote;
    bool certificate_required = false;
};

// The user name of a client certificate: the first CommonName of its subject, or, when
// `use_common_name` is false, the first emailAddress (empty when the subject has none).
std::string client_certificate_name(X509* certificate, bool use_common_name);

std::shared_ptr<plain_session1> make_plain_session(std::shared_ptr<boost::asio::io_context> ios,
                                                   std::shared_ptr<strand_type> strand, const services1& s);
std::shared_ptr<secure_session1> make_secure_session(std::shared_ptr<boost::asio::io_context> ios,
                                                     std::shared_ptr<strand_type> strand, const services1& s);

}  // namespace network
