#include "platform/tls_socket.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <openssl/err.h>

#include "platform/sockets.hpp"

namespace platform {

namespace {

int socket_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

int clamp(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, INT_MAX)); }

}  // namespace

BIO_METHOD* tls_socket::bio_method() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ostrany tls socket");
        BIO_meth_set_write(m, &tls_socket::bio_write);
        BIO_meth_set_read(m, &tls_socket::bio_read);
        BIO_meth_set_ctrl(m, &tls_socket::bio_ctrl);
        return m;
    }();
    return method;
}

tls_socket::tls_socket(socket_type&& socket, boost::asio::ssl::context& context) : socket_(std::move(socket)) {
    ssl_ = SSL_new(context.native_handle());
    if (ssl_ == nullptr)
        throw boost::system::system_error(static_cast<int>(ERR_get_error()), boost::asio::error::get_ssl_category(),
                                          "tls_socket");
    // The buffer given to a write is the same at each retry, but not always at the same address. The
    // library's record buffers stay with the connection (no SSL_MODE_RELEASE_BUFFERS): given back and
    // taken again around every record they cost a large allocation each time, and an idle connection
    // still holds less than with Asio's stream and its pair of memory BIOs.
    SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Whatever the socket holds in one receive, not a record header and its body in two.
    SSL_set_read_ahead(ssl_, 1);
    BIO* bio = BIO_new(bio_method());
    if (bio == nullptr) {
        SSL_free(ssl_);
        throw boost::system::system_error(static_cast<int>(ERR_get_error()), boost::asio::error::get_ssl_category(),
                                          "tls_socket");
    }
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_ex_data(ssl_, socket_index(), this);
}

tls_socket::~tls_socket() {
    if (ssl_ != nullptr) {
        // A close_notify the library may still send at the free goes nowhere.
        if (BIO* bio = SSL_get_rbio(ssl_)) BIO_set_data(bio, nullptr);
        SSL_set_ex_data(ssl_, socket_index(), nullptr);
        SSL_free(ssl_);
    }
}

void tls_socket::next_read_waits() noexcept {
    platform::next_read_waits(socket_);
    drained_ = true;
}

void tls_socket::set_verify_callback(verify_function verify) {
    verify_ = std::move(verify);
    SSL_set_verify(ssl_, SSL_get_verify_mode(ssl_), &tls_socket::verify_trampoline);
}

int tls_socket::verify_trampoline(int preverified, X509_STORE_CTX* store) {
    if (store == nullptr) return 0;
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* self = ssl != nullptr ? static_cast<tls_socket*>(SSL_get_ex_data(ssl, socket_index())) : nullptr;
    if (self == nullptr || !self->verify_) return 0;
    return self->verify_(preverified != 0, store) ? 1 : 0;
}

boost::asio::mutable_buffer tls_socket::input_space() {
    // Only asked for once the library took all there was.
    if (!input_) input_ = std::make_unique<unsigned char[]>(input_size);
    input_begin_ = input_end_ = 0;
    return {input_.get(), input_size};
}

boost::system::error_code tls_socket::transport_error(const boost::system::error_code& ec) const {
    if (ec != boost::asio::error::eof) return ec;
    // An end that the peer did not announce may have cut the last record short.
    if (input_begin_ < input_end_ || (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) == 0)
        return boost::asio::ssl::error::stream_truncated;
    return ec;
}

tls_socket::want tls_socket::step(kind what, void* data, std::size_t size, boost::system::error_code& ec,
                                  std::size_t& n) {
    ec.clear();
    n = 0;
    if (what == kind::read && size != 0 && input_begin_ == input_end_ && drained_ && SSL_has_pending(ssl_) == 0)
        return want::input;  // nothing to decrypt, and the socket was empty at the last look: the reactor's read
    read_error_.clear();
    write_error_.clear();
    // The library reads its verdict off the thread's error queue, which is empty but after a failure.
    if (ERR_peek_error() != 0) ERR_clear_error();
    int result = 0;
    std::size_t done = 0;
    switch (what) {
        case kind::accept:
            result = SSL_accept(ssl_);
            break;
        case kind::connect:
            result = SSL_connect(ssl_);
            break;
        case kind::read:
            if (size == 0) return want::nothing;
            result = SSL_read_ex(ssl_, data, static_cast<std::size_t>(clamp(size)), &done);
            break;
        case kind::write:
            if (size == 0) return want::nothing;
            result = SSL_write_ex(ssl_, data, static_cast<std::size_t>(clamp(size)), &done);
            break;
        case kind::shutdown:
            result = SSL_shutdown(ssl_);
            // Our close_notify is out: now the peer's.
            if (result == 0) result = SSL_shutdown(ssl_);
            break;
    }
    if (result > 0) {
        n = done;
        return want::nothing;
    }
    const int error = SSL_get_error(ssl_, result);
    const auto code = static_cast<int>(ERR_get_error());
    switch (error) {
        case SSL_ERROR_WANT_READ:
            if (!read_error_) return want::input;
            ec = transport_error(read_error_);
            break;
        case SSL_ERROR_WANT_WRITE:
            if (!write_error_) return want::output;
            ec = write_error_;
            break;
        case SSL_ERROR_ZERO_RETURN:
            ec = boost::asio::error::eof;
            break;
        case SSL_ERROR_SSL:
            ec = boost::system::error_code(code, boost::asio::error::get_ssl_category());
            break;
        case SSL_ERROR_SYSCALL:
            if (code == 0)
                ec = boost::asio::ssl::error::unspecified_system_error;
            else
                ec = boost::system::error_code(code, boost::asio::error::get_ssl_category());
            break;
        default:
            ec = boost::asio::ssl::error::unexpected_result;
            break;
    }
    // The peer's close_notify ends the closing exchange as it should.
    if (what == kind::shutdown && ec == boost::asio::error::eof) ec.clear();
    return want::nothing;
}

int tls_socket::bio_write(BIO* bio, const char* data, int size) {
    auto* self = static_cast<tls_socket*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (self == nullptr || size <= 0) return size <= 0 ? 0 : -1;
    const ssize_t sent = ::send(self->socket_.native_handle(), data, static_cast<std::size_t>(size), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<int>(sent);
    const int e = errno;
    // The library waits to be called again with the same bytes; a failed socket ends the operation
    // with the socket's error, as a write of the socket's own would.
    BIO_set_retry_write(bio);
    if (e != EAGAIN && e != EWOULDBLOCK && e != EINTR)
        self->write_error_ = boost::system::error_code(e, boost::asio::error::get_system_category());
    return -1;
}

int tls_socket::bio_read(BIO* bio, char* data, int size) {
    auto* self = static_cast<tls_socket*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (self == nullptr || size <= 0) return size <= 0 ? 0 : -1;
    if (self->input_begin_ < self->input_end_) {
        const std::size_t n = std::min(static_cast<std::size_t>(size), self->input_end_ - self->input_begin_);
        std::memcpy(data, self->input_.get() + self->input_begin_, n);
        self->input_begin_ += n;
        return static_cast<int>(n);
    }
    BIO_set_retry_read(bio);
    // The reactor's read pending into the input buffer has the socket's next bytes.
    if (self->filling_) return -1;
    // Nothing was reported since a look found the socket empty: no bytes came since.
    if (self->drained_ && !next_read_tries(self->socket_)) return -1;
    // Told before the receive, the reactor reports what comes after a dry one: its read into the
    // input buffer then needs no receive of its own first, nor the next one of ours.
    platform::next_read_waits(self->socket_);
    // An interrupted receive saw nothing of the socket: the reactor's read must not be the first look.
    ssize_t got = 0;
    int e = 0;
    do {
        got = ::recv(self->socket_.native_handle(), data, static_cast<std::size_t>(size), MSG_DONTWAIT);
        e = got < 0 ? errno : 0;
    } while (e == EINTR);
    self->drained_ = got < size;
    if (got > 0) {
        BIO_clear_retry_flags(bio);
        return static_cast<int>(got);
    }
    // The end and the socket's errors are the operation's, never the library's: it would take them
    // for a broken connection and spoil its session.
    if (got == 0)
        self->read_error_ = boost::asio::error::eof;
    else if (e != EAGAIN && e != EWOULDBLOCK)
        self->read_error_ = boost::system::error_code(e, boost::asio::error::get_system_category());
    return -1;
}

long tls_socket::bio_ctrl(BIO* bio, int command, long, void*) {
    auto* self = static_cast<tls_socket*>(BIO_get_data(bio));
    switch (command) {
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_PENDING:
            return self != nullptr ? static_cast<long>(self->input_end_ - self->input_begin_) : 0;
        default:
            return 0;
    }
}

}  // namespace platform
