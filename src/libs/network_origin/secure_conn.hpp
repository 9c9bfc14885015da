#pragma once
#include <array>
#include <chrono>
#include <memory>

#include <boost/asio/ssl/context.hpp>

#include "libs/network_origin/basic_conn.hpp"
#include "libs/network_origin/connector.hpp"
#include "libs/network_origin/session_cache.hpp"

namespace network::origin {

// A TLS origin connection: the client handshake with server name indication and certificate
// verification, then the requests of an intercepted tunnel.
class secure_conn final : public basic_conn<secure_traits> {
public:
    enum : std::int32_t { created = 0, handshaking = 1, handshake_completed = 2, destroyed = 3 };
    // An origin that never answers the closing exchange is cut off after this long.
    static constexpr std::chrono::seconds shutdown_deadline{5};
    // Under TLS 1.3 an origin that asked for a client certificate judges the (empty) answer after the
    // handshake is complete on this side. Its verdict is awaited this long at most: a refusal is an
    // alert, an acceptance usually a session ticket; an origin that sends neither is taken as accepting.
    static constexpr std::chrono::seconds certificate_verdict_wait{2};

    // `sessions`: where the TLS sessions of verified handshakes are kept and offered again (none: no resumption).
    secure_conn(boost::asio::ip::tcp::socket&& socket, boost::asio::ssl::context& context, std::int32_t mode,
                std::shared_ptr<session_cache> sessions = {});
    ~secure_conn() override;

    // Starts the closing exchange and returns at once; errors are ignored.
    void shutdown() override;
    bool bytes_waiting() const override;
    void next_read_waits() override;

    void handshake(const std::string& server_name, handshake_handler handler) override;
    std::vector<std::string> verification_errors() const override;
    std::shared_ptr<X509> peer_certificate() const override;

    // "winstore": OpenSSL's verdict per certificate of the chain, plus the host name of the origin's own.
    bool verify_certificate(bool preverified, X509_STORE_CTX* ctx);

    std::int32_t state() const { return state_; }
    // The handshake resumed a session of an earlier connection.
    bool session_reused() const;
    // The context's new-session callback: a session made after a verified handshake is kept; one
    // that comes during the handshake waits for its outcome.
    static int on_new_session(SSL* ssl, SSL_SESSION* session);
    bool is_shut_down() const { return shut_down_; }

private:
    friend class basic_conn<secure_traits>;
    // No traffic before the handshake.
    void check_write() const { require_completed(); }
    void check_read() const { require_completed(); }
    // What the verdict read received is the first read's.
    bool early_read(io_handler& handler);

    void handle_handshake(const boost::system::error_code& ec, const handshake_handler& handler);
    void await_certificate_verdict(const handshake_handler& handler);
    void stop_awaiting_verdict();
    void complete_handshake(const boost::system::error_code& ec, const handshake_handler& handler);
    void require_completed() const;
    static int on_certificate_request(SSL* ssl, void* self);
    static void on_message(int write_p, int version, int content_type, const void* buf, std::size_t len, SSL* ssl,
                           void* self);

    std::int32_t state_ = created;
    std::string server_name_;
    std::vector<std::string> errors_;
    std::int32_t origin_verification_mode_;
    bool certificate_requested_ = false;
    bool awaiting_verdict_ = false;  // the verdict read is pending
    bool verdict_seen_ = false;      // the origin went on after our certificate answer
    std::size_t pending_ = 0;        // bytes of the head buffer the verdict read received, for the first async_read
    std::shared_ptr<session_cache> sessions_;
    std::string session_key_;
    SSL_SESSION* held_session_ = nullptr;  // made during the handshake, kept once it succeeds
    bool verified_ = false;                // the handshake succeeded
};

}  // namespace network::origin
