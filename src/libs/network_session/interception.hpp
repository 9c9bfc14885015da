#pragma once
// Intercepted and failing CONNECT tunnels: the interception decision, the peeking tunnel, the
// decrypted tunnel and the error page served inside TLS.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <openssl/types.h>

#include "libs.core/protocol/target.hpp"
#include "libs/crypto_ca/ca.hpp"
#include "libs/network_session/browser_side.hpp"
#include "libs/network_session/origin_side.hpp"
#include "libs/network_session/session_services.hpp"
#include "libs/network_session/site_contexts.hpp"
#include "libs/network_session/steps.hpp"
#include "libs/network_session/transaction.hpp"
#include "libs/network_session/transports.hpp"

namespace network {


// "to_fail", "to_decrypt", and "to_none" for anything else.
std::string peek_reason_to_string(peek_reason reason);

// Answers the CONNECT with 200, waits for the browser's first TLS bytes without taking them, and
// hands the connection to the decrypted or the failed tunnel. Bytes the browser sent behind the
// CONNECT head before it saw the answer (`peek_info::extra`) get the 400 page instead.
class peeking_tunnel : public std::enable_shared_from_this<peeking_tunnel> {
public:
    peeking_tunnel(session_ptr hold, const session_services& services, browser_side& browser, transaction& tx,
                   peek_info info);
    void peek_tunnel();

    void handle_connect_ok_sent(const boost::system::error_code& error);
    void handle_client_peeked(const boost::system::error_code& error, std::size_t bytes_transferred);
    void process_peek(const std::vector<std::uint8_t>& records);
    void fail_tunnel_after_successful_peek(const std::vector<std::uint8_t>& records, std::int32_t code,
                                           const std::string& message);
    void process_peek_to_decrypt();

    const std::string& connect_reply() const { return connect_reply_; }

private:
    void peek();

    session_ptr hold_;
    const session_services& services_;
    browser_side& browser_;
    transaction& tx_;
    peek_info info_;
    std::string connect_reply_;
    std::string peeked_;
};

// The time limit of an origin handshake: whether it ran out, and whether the handshake finished first.
struct handshake_limit {
    bool finished = false;
    bool timed_out = false;
};

// Completes TLS with the origin, imitates its certificate, completes TLS with the browser and
// reads the requests inside the tunnel in origin style. The origin side has the connection, going to
// `target`, once its handshake is over.
class decrypted_tunnel : public std::enable_shared_from_this<decrypted_tunnel> {
public:
    decrypted_tunnel(session_ptr hold, const session_services& services, browser_side& browser, origin_side& origin,
                     transaction& tx);
    // The origin's handshake names `target`'s host.
    void start(network::target target, std::shared_ptr<origin::sconn> origin);

    void handle_origin_handshake(const boost::system::error_code& error);
    void handle_origin_handshake_failure(const boost::system::error_code& error);
    void handle_imitated(std::exception_ptr error, std::shared_ptr<boost::asio::ssl::context> context);
    void handle_client_handshake(const boost::system::error_code& error);

private:
    session_ptr hold_;
    const session_services& services_;
    browser_side& browser_;
    origin_side& origin_;
    transaction& tx_;
    network::target target_;
    // The connection while its handshake runs; the origin side's once it is over.
    std::shared_ptr<origin::sconn> sconn_;
    std::shared_ptr<boost::asio::steady_timer> origin_timer_;
    std::shared_ptr<handshake_limit> origin_limit_ = std::make_shared<handshake_limit>();
};

// A new origin connection for an intercepted tunnel whose last one cannot carry the next inner
// request: TLS with the tunnel's target (the origin side's) under its server name, then `then`. The
// browser's TLS connection stays as it is.
class reopening_tunnel_origin : public std::enable_shared_from_this<reopening_tunnel_origin> {
public:
    reopening_tunnel_origin(session_ptr hold, const session_services& services, origin_side& origin, transaction& tx,
                            std::shared_ptr<origin::sconn> conn);
    void start(std::function<void()> then);

private:
    void handle_handshake(const boost::system::error_code& error);

    session_ptr hold_;
    const session_services& services_;
    origin_side& origin_;
    transaction& tx_;
    std::shared_ptr<origin::sconn> sconn_;
    std::function<void()> then_;
    std::shared_ptr<boost::asio::steady_timer> timer_;
    std::shared_ptr<handshake_limit> limit_ = std::make_shared<handshake_limit>();
};

// Completes TLS with the browser under a certificate made for the host, reads the browser's
// first request head and answers it with the stored status code and message.
class failed_tunnel : public std::enable_shared_from_this<failed_tunnel> {
public:
    // Throws when the listener has no authority to make the certificate with.
    failed_tunnel(session_ptr hold, const session_services& services, browser_side& browser, origin_side& origin,
                  transaction& tx);
    void fail_tunnel(const std::string& host, std::int32_t code, const std::string& message);

    void handle_faked(std::exception_ptr error, std::shared_ptr<boost::asio::ssl::context> context);
    void handle_handshake(const boost::system::error_code& error);
    void handle_read_from_client(const boost::system::error_code& error, std::size_t bytes_transferred);
    static std::shared_ptr<br::request> parse_request(const std::string& text);

private:
    void read();
    void answer();

    session_ptr hold_;
    const session_services& services_;
    browser_side& browser_;
    const origin_side& origin_;
    transaction& tx_;
    std::int32_t code_ = 500;
    std::string message_;
    std::string accumulated_;
};

// Answers a tunnel that would be intercepted with 200, then the error page inside TLS.
class replying_with_decrypted_error : public std::enable_shared_from_this<replying_with_decrypted_error> {
public:
    replying_with_decrypted_error(session_ptr hold, const session_services& services);
    void reply(std::int32_t code, const std::string& message);

private:
    session_ptr hold_;
};

}  // namespace network
