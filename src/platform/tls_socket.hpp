#pragma once
// TLS over a TCP socket, with OpenSSL reading and writing the socket itself: a record goes from the
// kernel into the library's buffer and from the library's buffer into the kernel, with no pair of
// memory BIOs and no copy in between, and the reactor is asked only when the library wants bytes
// that are not there yet or room the socket has not got. The asynchronous interface is the one of
// Asio's TLS stream that the connections use, with its error codes: an end of the transport is
// `eof` after the peer's close_notify and `stream_truncated` before it, a transport error is the
// socket's own, a TLS failure the library's code in Asio's TLS category.
//
// Handlers run on the socket's executor, never inside the call that starts the operation. One read
// and one write may be outstanding at once (a handshake or a closing exchange alone).
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/system/error_code.hpp>
#include <openssl/ssl.h>

namespace platform {

class tls_socket {
public:
    using socket_type = boost::asio::ip::tcp::socket;
    using executor_type = socket_type::executor_type;
    using next_layer_type = socket_type;
    using lowest_layer_type = socket_type::lowest_layer_type;
    using handshake_type = boost::asio::ssl::stream_base::handshake_type;
    // The certificate check of the handshake, per certificate of the chain: OpenSSL's verdict in, ours out.
    using verify_function = std::function<bool(bool preverified, X509_STORE_CTX* store)>;

    tls_socket(socket_type&& socket, boost::asio::ssl::context& context);
    ~tls_socket();
    tls_socket(const tls_socket&) = delete;
    tls_socket& operator=(const tls_socket&) = delete;

    SSL* native_handle() noexcept { return ssl_; }
    socket_type& next_layer() noexcept { return socket_; }
    const socket_type& next_layer() const noexcept { return socket_; }
    lowest_layer_type& lowest_layer() noexcept { return socket_; }
    const lowest_layer_type& lowest_layer() const noexcept { return socket_; }
    executor_type get_executor() noexcept { return socket_.get_executor(); }

    void set_verify_callback(verify_function verify);

    // The caller knows the peer has nothing to send before it is asked again (platform::next_read_waits):
    // the next read that finds the library without bytes waits for the reactor at once.
    void next_read_waits() noexcept;

    // Handler: void(const error_code&).
    template <typename Handler>
    void async_handshake(handshake_type type, Handler&& handler) {
        start(type == boost::asio::ssl::stream_base::client ? kind::connect : kind::accept, nullptr, 0,
              without_count<std::decay_t<Handler>>{std::forward<Handler>(handler)});
    }
    // The closing exchange: our close_notify, then the peer's. Handler: void(const error_code&).
    template <typename Handler>
    void async_shutdown(Handler&& handler) {
        start(kind::shutdown, nullptr, 0, without_count<std::decay_t<Handler>>{std::forward<Handler>(handler)});
    }
    // The bytes of one record at most, into the first buffer. Handler: void(const error_code&, std::size_t).
    template <typename Buffers, typename Handler>
    void async_read_some(const Buffers& buffers, Handler&& handler) {
        const boost::asio::mutable_buffer b = *boost::asio::buffer_sequence_begin(buffers);
        start(kind::read, b.data(), b.size(), std::forward<Handler>(handler));
    }
    // All of the first buffer, in as many records as it takes. Handler: void(const error_code&, std::size_t).
    template <typename Buffers, typename Handler>
    void async_write_some(const Buffers& buffers, Handler&& handler) {
        const boost::asio::const_buffer b = *boost::asio::buffer_sequence_begin(buffers);
        start(kind::write, const_cast<void*>(b.data()), b.size(), std::forward<Handler>(handler));
    }

    // What one read of the reactor takes once the socket ran dry: a request or a small answer whole; a
    // larger record's rest the library then takes from the socket itself.
    static constexpr std::size_t input_size = 8192;

private:
    enum class kind : unsigned char { accept, connect, read, write, shutdown };
    enum class want : unsigned char { nothing, input, output };

    template <typename Handler>
    struct without_count {
        Handler handler;
        void operator()(const boost::system::error_code& ec, std::size_t) { handler(ec); }
    };

    // One operation, moved from wait to wait until the library has done it.
    template <typename Handler>
    struct operation {
        tls_socket* self;
        kind what;
        bool filling;  // this operation's read into the input buffer is the one pending
        void* data;
        std::size_t size;
        Handler handler;

        void run(bool started) {
            boost::system::error_code ec;
            std::size_t n = 0;
            const want w = self->step(what, data, size, ec, n);
            if (w == want::nothing) {
                if (!started) {
                    handler(ec, n);
                    return;
                }
                auto executor = self->socket_.get_executor();
                boost::asio::post(executor, [h = std::move(handler), ec, n]() mutable { h(ec, n); });
                return;
            }
            tls_socket* s = self;
            if (w == want::output) {
                s->socket_.async_wait(socket_type::wait_write, std::move(*this));
            } else if (!s->filling_) {
                s->filling_ = true;
                filling = true;
                s->socket_.async_read_some(s->input_space(), std::move(*this));
            } else {
                // The other operation's read fills the buffer; this one goes on once the socket has bytes.
                s->socket_.async_wait(socket_type::wait_read, std::move(*this));
            }
        }
        // The socket could be written to, or read.
        void operator()(const boost::system::error_code& ec) {
            if (ec) {
                handler(ec, 0);
                return;
            }
            run(false);
        }
        // The read into the input buffer ended.
        void operator()(const boost::system::error_code& ec, std::size_t n) {
            filling = false;
            self->filling_ = false;
            self->input_end_ += n;
            self->drained_ = n < input_size;
            if (ec && n == 0) {
                handler(self->transport_error(ec), 0);
                return;
            }
            run(false);
        }
    };

    template <typename Handler>
    void start(kind what, void* data, std::size_t size, Handler&& handler) {
        operation<std::decay_t<Handler>>{this, what, false, data, size, std::forward<Handler>(handler)}.run(true);
    }

    // Runs the library once for the operation: done (ec and n are its outcome), or what it waits for.
    want step(kind what, void* data, std::size_t size, boost::system::error_code& ec, std::size_t& n);
    boost::asio::mutable_buffer input_space();
    // A transport error as the operation ends with it.
    boost::system::error_code transport_error(const boost::system::error_code& ec) const;

    static int bio_write(BIO* bio, const char* data, int size);
    static int bio_read(BIO* bio, char* data, int size);
    static long bio_ctrl(BIO* bio, int command, long number, void* pointer);
    static BIO_METHOD* bio_method();
    static int verify_trampoline(int preverified, X509_STORE_CTX* store);

    socket_type socket_;
    SSL* ssl_ = nullptr;
    // What the reactor's read took when the socket ran dry: the library takes it from here first.
    std::unique_ptr<unsigned char[]> input_;
    std::size_t input_begin_ = 0;
    std::size_t input_end_ = 0;
    bool filling_ = false;
    // The last look at the socket found it empty: until the reactor reports it again, the library's
    // wish for bytes goes straight to the reactor's read, without a receive that fails.
    bool drained_ = false;
    // The socket's error or end that the library's last call met, which it is never told of.
    boost::system::error_code read_error_;
    boost::system::error_code write_error_;
    verify_function verify_;
};

}  // namespace platform
