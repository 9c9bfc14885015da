#include "libs/network_origin/secure_conn.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "include.core/records/proxy_error.hpp"
#include "libs/network_origin/verification.hpp"
#include "platform/sockets.hpp"

namespace network::origin {

template class basic_conn<secure_traits>;

namespace {
// Where a TLS object finds its connection, for the new-session callback.
int connection_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}
}  // namespace

secure_conn::secure_conn(boost::asio::ip::tcp::socket&& socket, boost::asio::ssl::context& context, std::int32_t mode,
                         std::shared_ptr<session_cache> sessions)
    : basic_conn(std::make_shared<stream_type>(std::move(socket), context)),
      origin_verification_mode_(mode),
      sessions_(std::move(sessions)) {
    SSL_set_ex_data(stream_->native_handle(), connection_index(), this);
}

secure_conn::~secure_conn() {
    state_ = destroyed;
    if (stream_) {
        SSL* ssl = stream_->native_handle();
        SSL_set_ex_data(ssl, connection_index(), nullptr);
        // Freed before a close_notify of ours went out, the connection would be taken for a broken one
        // and its session (the one kept for the next connection) spoiled. Since TLS 1.1 an end without
        // close_notify does not forbid resumption; a connection that failed had its session spoiled by
        // the library at the failure itself, and a failed handshake dropped it from the cache.
        if (verified_ && SSL_version(ssl) >= TLS1_1_VERSION) SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_SENT_SHUTDOWN);
    }
    if (held_session_ != nullptr) SSL_SESSION_free(held_session_);
    stream_.reset();
    server_name_.clear();
    errors_.clear();
}

void secure_conn::require_completed() const {
    if (state_ != handshake_completed) throw OSTRANY_PROXY_ERROR("invalid connection state");
}

bool secure_conn::early_read(io_handler& handler) {
    if (pending_ == 0) return false;
    const auto n = std::exchange(pending_, 0);
    count_read(n);
    boost::asio::post(stream_->get_executor(), [self = shared_from_this(), handler = std::move(handler), n] {
        detail::run_handler(handler, boost::system::error_code(), n);
    });
    return true;
}

void secure_conn::shutdown() {
    if (!stream_) return;
    // Asynchronous with a deadline, so that an origin that never answers holds no I/O thread.
    auto self = shared_from_this();
    auto timer = std::make_shared<boost::asio::steady_timer>(stream_->get_executor(), shutdown_deadline);
    timer->async_wait([self, timer](const boost::system::error_code& ec) {
        if (ec == boost::asio::error::operation_aborted) return;
        boost::system::error_code ignored;
        self->stream_->lowest_layer().close(ignored);
    });
    stream_->async_shutdown([self, timer](const boost::system::error_code& ec) {
        timer->cancel();
        if (!ec) self->shut_down_ = true;
    });
}

bool secure_conn::bytes_waiting() const {
    if (!stream_ || !stream_->lowest_layer().is_open()) return false;
    // Records the library holds (whole or in part, decrypted or not), or bytes still in the socket.
    SSL* ssl = stream_->native_handle();
    if (SSL_has_pending(ssl) == 1) return true;
    if (BIO* in = SSL_get_rbio(ssl); in != nullptr && BIO_ctrl_pending(in) > 0) return true;
    // Looked at, not taken: bytes, or the end, that the socket holds.
    char byte;
    const ssize_t n = ::recv(stream_->lowest_layer().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

void secure_conn::next_read_waits() {
    if (stream_) stream_->next_read_waits();
}

void secure_conn::handshake(const std::string& server_name, handshake_handler handler) {
    if (state_ != created) throw OSTRANY_PROXY_ERROR("invalid connection state");
    SSL* ssl = stream_->native_handle();
    if (server_name.find('\0') != std::string::npos || SSL_set_tlsext_host_name(ssl, server_name.c_str()) != 1)
        throw OSTRANY_PROXY_ERROR("cannot set sni value");
    server_name_ = server_name;
    if (origin_verification_mode_ == verify_mode_certmgr) {
        delete static_cast<std::string*>(SSL_get_ex_data(ssl, g_openssl_index_ssl_crypto_api_hostname));
        SSL_set_ex_data(ssl, g_openssl_index_ssl_crypto_api_hostname, nullptr);
        auto copy = std::make_unique<std::string>(server_name);
        if (SSL_set_ex_data(ssl, g_openssl_index_ssl_crypto_api_hostname, copy.get()) == 1) copy.release();
    } else if (origin_verification_mode_ == verify_mode_winstore) {
        // The callback lives in the TLS object this connection owns, so it never outlives `this`.
        stream_->set_verify_callback(
            [this](bool preverified, X509_STORE_CTX* store) { return verify_certificate(preverified, store); });
    }
    // The proxy has no client certificate to present; it answers a request with none, and notes the request.
    SSL_set_cert_cb(ssl, &secure_conn::on_certificate_request, this);
    if (sessions_) {
        boost::system::error_code ec;
        const auto peer = stream_->next_layer().remote_endpoint(ec);
        if (!ec) {
            session_key_ = session_cache::key(peer.address().to_string(), peer.port(), server_name);
            if (SSL_SESSION* kept = sessions_->find(session_key_)) {
                SSL_set_session(ssl, kept);
                SSL_SESSION_free(kept);
            }
        }
    }
    state_ = handshaking;
    stream_->async_handshake(boost::asio::ssl::stream_base::client,
                             [self = shared_from_this(), handler = std::move(handler)](const boost::system::error_code& ec) {
                                 self->handle_handshake(ec, handler);
                             });
}

int secure_conn::on_certificate_request(SSL*, void* self) {
    static_cast<secure_conn*>(self)->certificate_requested_ = true;
    return 1;
}

void secure_conn::on_message(int write_p, int, int content_type, const void*, std::size_t, SSL*, void* self) {
    auto* conn = static_cast<secure_conn*>(self);
    // Any handshake message from the origin after our last flight (a session ticket, a key update)
    // means it kept the connection. The read is cancelled once the record is handled, not inside it.
    if (write_p != 0 || content_type != SSL3_RT_HANDSHAKE || !conn->awaiting_verdict_ || conn->verdict_seen_) return;
    conn->verdict_seen_ = true;
    boost::asio::post(conn->stream_->get_executor(), [keep = conn->shared_from_this()] { keep->stop_awaiting_verdict(); });
}

void secure_conn::handle_handshake(const boost::system::error_code& ec, const handshake_handler& handler) {
    if (!ec && certificate_requested_ && stream_ && SSL_version(stream_->native_handle()) >= TLS1_3_VERSION) {
        await_certificate_verdict(handler);
        return;
    }
    complete_handshake(ec, handler);
}

void secure_conn::await_certificate_verdict(const handshake_handler& handler) {
    SSL* ssl = stream_->native_handle();
    SSL_set_msg_callback(ssl, &secure_conn::on_message);
    SSL_set_msg_callback_arg(ssl, this);
    awaiting_verdict_ = true;
    auto timer = std::make_shared<boost::asio::steady_timer>(stream_->get_executor(), certificate_verdict_wait);
    timer->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (ec == boost::asio::error::operation_aborted) return;
        self->verdict_seen_ = true;
        self->stop_awaiting_verdict();
    });
    stream_->async_read_some(
        buffers_.start_read(true),
        [self = shared_from_this(), handler, timer](const boost::system::error_code& ec, std::size_t n) {
            timer->cancel();
            self->buffers_.read_ended(ec, n);
            self->awaiting_verdict_ = false;
            if (self->stream_) SSL_set_msg_callback(self->stream_->native_handle(), nullptr);
            if (n > 0) {
                self->pending_ = n;  // the origin spoke first: kept for the first read
                self->complete_handshake({}, handler);
            } else if (ec == boost::asio::error::operation_aborted && self->verdict_seen_) {
                self->complete_handshake({}, handler);
            } else {
                self->complete_handshake(ec ? ec : boost::asio::error::eof, handler);
            }
        });
}

void secure_conn::stop_awaiting_verdict() {
    if (!awaiting_verdict_ || !stream_) return;
    boost::system::error_code ignored;
    stream_->next_layer().cancel(ignored);
}

void secure_conn::complete_handshake(const boost::system::error_code& ec, const handshake_handler& handler) {
    state_ = handshake_completed;
    if (sessions_ && !session_key_.empty()) {
        SSL_SESSION* held = std::exchange(held_session_, nullptr);
        if (!ec) {
            verified_ = true;
            if (held != nullptr) sessions_->put(session_key_, held);
        } else {
            // Whatever was offered or made for this origin is not offered again.
            if (held != nullptr) SSL_SESSION_free(held);
            sessions_->drop(session_key_);
        }
    }
    if (ec && origin_verification_mode_ == verify_mode_certmgr && stream_) {
        auto* text = static_cast<std::string*>(SSL_get_ex_data(stream_->native_handle(), g_openssl_index_ssl_crypto_api_error));
        if (text != nullptr && !text->empty()) errors_.push_back(*text);
    }
    // Said only when nothing else explains the failure, such as a refused origin certificate.
    if (ec && certificate_requested_ && errors_.empty())
        errors_.push_back("the origin server asked for a client certificate, and the proxy has none to present");
    detail::run_handler(handler, ec);
}

std::vector<std::string> secure_conn::verification_errors() const { return errors_; }

bool secure_conn::session_reused() const { return stream_ && SSL_session_reused(stream_->native_handle()) == 1; }

int secure_conn::on_new_session(SSL* ssl, SSL_SESSION* session) {
    auto* conn = static_cast<secure_conn*>(SSL_get_ex_data(ssl, connection_index()));
    if (conn == nullptr || !conn->sessions_ || conn->session_key_.empty() || conn->state_ == destroyed) return 0;
    if (conn->state_ == handshake_completed) {
        if (!conn->verified_) return 0;
        conn->sessions_->put(conn->session_key_, session);
        return 1;
    }
    if (conn->held_session_ != nullptr) SSL_SESSION_free(conn->held_session_);
    conn->held_session_ = session;
    return 1;
}

std::shared_ptr<X509> secure_conn::peer_certificate() const {
    if (!stream_) throw OSTRANY_PROXY_ERROR("secure socket is empty");
    require_completed();
    X509* cert = SSL_get1_peer_certificate(stream_->native_handle());
    if (cert == nullptr) return {};
    return std::shared_ptr<X509>(cert, X509_free);
}

bool secure_conn::verify_certificate(bool preverified, X509_STORE_CTX* ctx) {
    X509* cert = X509_STORE_CTX_get_current_cert(ctx);
    // Only the error texts name the certificate: a chain that passes is not printed at all.
    const auto subject_of = [cert] {
        char line[255];
        const char* named = cert != nullptr ? X509_NAME_oneline(X509_get_subject_name(cert), line, sizeof line) : nullptr;
        return named != nullptr ? std::string(named) : std::string("unexpected, X509_NAME_oneline failed");
    };

    if (preverified) {
        if (X509_STORE_CTX_get_error_depth(ctx) > 0) return true;
        boost::system::error_code not_ip;
        boost::asio::ip::make_address(server_name_, not_ip);
        const bool ip = !not_ip;
        const int match = cert == nullptr ? 0
                          : ip ? X509_check_ip_asc(cert, server_name_.c_str(), 0)
                               : X509_check_host(cert, server_name_.data(), server_name_.size(),
                                                 X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr);
        if (match == 1) return true;
        errors_.push_back("certificate host name verification failed for " + subject_of() + ", expected server name '" +
                          server_name_ + "'");
        X509_STORE_CTX_set_error(ctx, ip ? X509_V_ERR_IP_ADDRESS_MISMATCH : X509_V_ERR_HOSTNAME_MISMATCH);
        return false;
    }
    const int error = X509_STORE_CTX_get_error(ctx);
    const char* words = X509_verify_cert_error_string(error);
    errors_.push_back("failed certificate validation for " + subject_of() + ", error code: " + std::to_string(error) +
                      ", error value: " + (words != nullptr ? std::string(words) : std::to_string(error)));
    return false;
}

}  // namespace network::origin
