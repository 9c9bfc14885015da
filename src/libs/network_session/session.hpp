#pragma once
// The per-connection session: the owner of its parts (the services it reads, the browser side, the
// origin side and the current transaction), the two listener-facing session objects with their
// factories, and the certificate helpers of the TLS listener.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <openssl/types.h>

#include <boost/noncopyable.hpp>
#include <boost/system/error_code.hpp>

#include "libs/network_listener/services1.hpp"
#include "libs/network_session/browser_side.hpp"
#include "libs/network_session/origin_side.hpp"
#include "libs/network_session/session_services.hpp"
#include "libs/network_session/strand.hpp"
#include "libs/network_session/transaction.hpp"
#include "libs/network_session/transports.hpp"

namespace network {

// Only the steps (steps_*.cpp), the listener-facing objects below and tests see inside a session:
// a state is given the parts it uses.
class session {
public:
    // Throws std::invalid_argument when the bundle lacks a service every connection uses.
    session(std::shared_ptr<boost::asio::io_context> io_context, std::shared_ptr<strand_type> strand,
            const services1& services);
    ~session();
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    std::uint64_t id() const { return services_.id; }
    // Tests adjust the services and limits here before the first state runs.
    session_services& services() { return services_; }
    browser_side& browser() { return browser_; }
    origin_side& origin() { return origin_; }
    transaction& tx() { return tx_; }

private:
    // Declared first: the parts read it.
    session_services services_;
    browser_side browser_;
    origin_side origin_;
    transaction tx_;
};

// The addresses of an accepted connection that its listener knows.
struct accepted_addresses {
    boost::asio::ip::tcp::endpoint remote;
    // The text of the listener's own address; empty when it listens on every address, and the
    // session asks the socket which one the connection reached.
    std::string proxy_ip;
    // The socket came with TCP_NODELAY from the listening socket.
    bool no_delay = false;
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
    bool no_delay = false;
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
