#pragma once
// Provisional: the least session. It reads one request head, answers a fixed reply, records the
// transaction in the access log and closes; the session states replace it. The TLS session asks
// for a client certificate in certificate-authentication mode.
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>

#include "libs/network_listener/services1.hpp"

namespace network {

using strand_type = boost::asio::strand<boost::asio::io_context::executor_type>;

class reply_session;

class plain_session1 {
public:
    plain_session1(std::shared_ptr<boost::asio::io_context> ios, std::shared_ptr<strand_type> strand, services1 s);
    // Takes over the socket; throws "remote_endpoint" when the peer is already gone.
    void start(std::shared_ptr<boost::asio::ip::tcp::socket> socket);

private:
    std::shared_ptr<reply_session> session_;
};

class secure_session1 {
public:
    secure_session1(std::shared_ptr<boost::asio::io_context> ios, std::shared_ptr<strand_type> strand, services1 s);
    // Takes over the TLS stream and starts the server handshake; in certificate-authentication
    // mode the handshake fails unless the browser presents a certificate of an accepted authority.
    void start(std::shared_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> stream);
    // True when the listener authenticates by client certificate and the client's policy does
    // not waive authentication.
    bool client_certificate_required() const;

private:
    std::shared_ptr<reply_session> session_;
};

std::shared_ptr<plain_session1> make_plain_session(std::shared_ptr<boost::asio::io_context> ios,
                                                   std::shared_ptr<strand_type> strand, services1 s);
std::shared_ptr<secure_session1> make_secure_session(std::shared_ptr<boost::asio::io_context> ios,
                                                     std::shared_ptr<strand_type> strand, services1 s);

// The reply every request gets from the least session.
extern const char* const fixed_reply;

}  // namespace network
