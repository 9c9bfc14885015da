#pragma once
// What the plain and the TLS browser connections share; each kind is one instantiation
// (plain_conn.cpp, secure_conn.cpp), so this template is compiled twice in all.
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <spdlog/spdlog.h>

#include "include.core/records/proxy_error.hpp"
#include "include.core/utility/ip/text.hpp"
#include "include.core/utility/log/rate_limit.hpp"
#include "include.core/utility/memory/spare_buffers.hpp"
#include "libs.core/protocol/target.hpp"
#include "libs/network_client/conn.hpp"
#include "libs/network_client/counting.hpp"
#include "libs/network_client/throttle.hpp"
#include "libs/network_server/limiter.hpp"
#include "platform/tls_socket.hpp"

namespace network::client {

// The outer TLS stream as the next layer of an inner one (TLS inside TLS); it keeps the outer
// stream alive for as long as the inner stream exists.
class outer_layer {
public:
    using executor_type = tls_stream::executor_type;
    using lowest_layer_type = tls_stream::lowest_layer_type;

    explicit outer_layer(std::shared_ptr<tls_stream> outer) : outer_(std::move(outer)) {}

    executor_type get_executor() noexcept { return outer_->get_executor(); }
    lowest_layer_type& lowest_layer() { return outer_->lowest_layer(); }
    const lowest_layer_type& lowest_layer() const { return outer_->lowest_layer(); }

    template <typename Buffers, typename Handler>
    auto async_read_some(const Buffers& buffers, Handler&& handler) {
        return outer_->async_read_some(buffers, std::forward<Handler>(handler));
    }
    template <typename Buffers, typename Handler>
    auto async_write_some(const Buffers& buffers, Handler&& handler) {
        return outer_->async_write_some(buffers, std::forward<Handler>(handler));
    }

private:
    std::shared_ptr<tls_stream> outer_;
};

using tls_stream2 = boost::asio::ssl::stream<outer_layer>;

inline constexpr std::size_t buffer_size = 8192;

// Browser read buffers between requests: a keep-alive connection gives its buffer back after each
// request and takes one for the next.
using spare_read_buffers = utility::spare_buffers<buffer_size, 8>;

template <typename Traits>
class basic_conn : public conn, public std::enable_shared_from_this<basic_conn<Traits>> {
public:
    using transport_type = typename Traits::transport;
    using layered_type = typename Traits::layered;

    // `remote`: the peer's address as the accept gave it; else it is asked of the socket, which throws
    // "remote_endpoint" when the peer is gone.
    explicit basic_conn(std::shared_ptr<transport_type> transport, const std::optional<tcp::endpoint>& remote = {})
        : transport_(std::move(transport)) {
        if (!transport_) throw error(__LINE__, "socket invalid");
        name_after(remote ? *remote : socket().remote_endpoint());
    }

    basic_conn(const basic_conn&) = delete;
    basic_conn& operator=(const basic_conn&) = delete;

    ~basic_conn() override {
        if (pending_read_ != read_buffer_.get()) spare_read_buffers::give_back(read_buffer_, read_dirty_);
        layered_.reset();
        transport_.reset();
        throttler_.reset();
        timer_.reset();
    }

    // Throttled kind: the throttler decides each write's delay, waited on `timer` (which must use
    // the connection's strand).
    void attach_throttle(std::shared_ptr<network::throttler> throttler, std::shared_ptr<boost::asio::steady_timer> timer) {
        if (!throttler) throw error(__LINE__, "throttler is null");
        auto* t = throttler.get();
        attach(
            [t](const std::string& address, std::uint64_t bytes) { return detail::ask_throttler(*t, address, bytes); },
            std::move(timer));
        throttler_ = std::move(throttler);
    }

    // The same with the delays given by a function.
    void attach_throttle(delay_source source, std::shared_ptr<boost::asio::steady_timer> timer) {
        if (!source) throw error(__LINE__, "throttler is null");
        attach(std::move(source), std::move(timer));
    }

    std::string address() const override { return id_; }
    const std::string& client_address() const noexcept { return client_address_; }
    std::pair<std::uint64_t, std::uint64_t> counters() const override { return {bytes_read_, bytes_written_}; }
    void reset_counters() override { bytes_read_ = bytes_written_ = 0; }

    void async_read(io_handler completion) override {
        if (lent_ != nullptr) throw error(__LINE__, "a read started while the last one's bytes are lent");
        if constexpr (Traits::plain) {
            if (state_ == over::transport && !read_buffer_ && !pump_reads_) {
                // A new connection's first request has mostly arrived with it, and a busy browser's next
                // request often has by the time its last answer is logged: taken at once, it spares the
                // wait and the re-arming of the socket's registration the wait costs. A try that finds
                // nothing costs a system call, so after each miss more tries are left out, up to 15 in a
                // row; a hit tries again every time.
                if (!tried_first_read_ || skipped_tries_ == 0) {
                    tried_first_read_ = true;
                    if (read_at_once(completion)) {
                        missed_tries_ = 0;
                        return;
                    }
                    if (missed_tries_ < 4) ++missed_tries_;
                    skipped_tries_ = static_cast<std::uint8_t>((1u << missed_tries_) - 1);
                } else {
                    --skipped_tries_;
                }
                // An idle browser costs no buffer: wait until bytes (or the end) arrive, take it then.
                transport_->async_wait(tcp::socket::wait_read, [self = this->shared_from_this(),
                                                                completion = std::move(completion)](
                                                                   const boost::system::error_code& ec) mutable {
                    if (ec || !self->transport_ || self->state_ != over::transport)
                        self->handle_read(ec ? ec : boost::asio::error::operation_aborted, 0, completion);
                    else if (!self->read_at_once(completion, false))  // already a completion: no post
                        self->start_read(std::move(completion));
                });
                return;
            }
        }
        start_read(std::move(completion));
    }

    void async_peek(io_handler completion) override {
        if constexpr (Traits::plain) {
            if (state_ != over::transport) throw error(__LINE__, "invalid connection state");
            transport_->async_receive(
                boost::asio::buffer(buffer_of(peek_buffer_), buffer_size), tcp::socket::message_peek,
                [self = this->shared_from_this(), completion = std::move(completion)](
                    const boost::system::error_code& ec, std::size_t n) {
                    self->guard("handle_peek", [&] { completion(ec, n); });
                });
        } else {
            (void)completion;
            throw error(__LINE__, "invalid connection state");
        }
    }

    void async_write(std::string_view data, io_handler completion) override {
        if (writing_) throw error(__LINE__, "a write is already in progress");
        if (waiting_) {
            // A newer write replaces the one still waiting for its delay: that one ends aborted.
            waiting_ = false;
            timer_->cancel();
        }
        if (delay_) {
            const write_delay d = delay_(client_address_, data.size());
            if (d.required) {
                if (d.milliseconds <= 0) throw error(__LINE__, "unexpected delay <= 0 when throttling is required");
                timer_->expires_at(expiry_after(d.milliseconds));
                counting::client_write_delayed(static_cast<std::uint64_t>(d.milliseconds));
                waiting_ = true;
                const auto turn = ++delayed_turn_;
                timer_->async_wait([self = this->shared_from_this(), data, turn,
                                    completion = std::move(completion)](const boost::system::error_code& ec) {
                    self->handle_throttle_timer(ec, data, turn, completion);
                });
                return;
            }
        }
        write_now(data, std::move(completion));
    }

    void take_read(std::string& target, std::size_t n) override {
        if (lent_ != nullptr) throw error(__LINE__, "the last read's bytes are lent");
        if (last_read_ != nullptr && last_read_ == pump_buffer_.get())
            take(last_read_, pump_read_size, target, n);
        else
            take(read_buffer_.get(), buffer_size, target, n);
    }
    void take_peeked(std::string& target, std::size_t n) override { take(peek_buffer_.get(), buffer_size, target, n); }

    std::string_view lend_read(std::size_t n) override {
        const bool pumped = last_read_ != nullptr && last_read_ == pump_buffer_.get();
        char* buffer = pumped ? last_read_ : read_buffer_.get();
        if (n == 0) throw error(__LINE__, "bytes_transferred is zero");
        if (n > (pumped ? pump_read_size : buffer_size)) throw error(__LINE__, "bytes_transferred is larger than the buffer");
        if (lent_ != nullptr) throw error(__LINE__, "the last read's bytes are lent already");
        if (buffer == nullptr) {
            // Nothing was ever read into it: zeros, as take_read gives.
            static const char zeros[pump_read_size] = {};
            return {zeros, n};
        }
        lent_ = buffer;
        lent_size_ = n;
        return {buffer, n};
    }

    void return_read() override {
        if (lent_ == nullptr) return;
        std::memset(std::exchange(lent_, nullptr), 0, std::exchange(lent_size_, 0));
        if (!pump_reads_) drop_idle_pump_buffer();
    }

    void pump_reads(bool on) override {
        pump_reads_ = on;
        // The head buffer is not needed while the pump runs, nor the pump buffer after it.
        if (on && read_buffer_ && pending_read_ != read_buffer_.get() && lent_ != read_buffer_.get()) {
            if (last_read_ == read_buffer_.get()) last_read_ = nullptr;
            release_read_buffer();
        }
        if (!on) drop_idle_pump_buffer();
    }

    void release_buffers() override {
        if (pending_read_ != nullptr || lent_ != nullptr) return;
        release_read_buffer();
        pump_buffer_.reset();
        last_read_ = nullptr;
    }

    void handshake(boost::asio::ssl::context& context, handshake_handler completion) override {
        if (state_ != over::transport) throw error(__LINE__, "invalid connection state");
        if (!transport_ || layered_) throw error(__LINE__, "invalid plain socket state");
        if constexpr (Traits::plain)
            layered_ = std::make_shared<layered_type>(std::move(*transport_), context);
        else
            layered_ = std::make_shared<layered_type>(outer_layer(transport_), context);
        transport_.reset();
        state_ = over::layer;
        layered_->async_handshake(boost::asio::ssl::stream_base::server,
                                  [self = this->shared_from_this(), completion = std::move(completion)](
                                      const boost::system::error_code& ec) {
                                      self->guard("handle_handshake", [&] { completion(ec); });
                                  });
    }

    void close() override {
        boost::system::error_code ignored;
        if (layered_)
            layered_->lowest_layer().close(ignored);
        else if (transport_)
            transport_->lowest_layer().close(ignored);
    }

    tcp::socket* bare_socket() override {
        if constexpr (Traits::plain) {
            if (state_ == over::transport && transport_ && !delay_ && pending_read_ == nullptr && lent_ == nullptr)
                return transport_.get();
        }
        return nullptr;
    }

    void count_moved(std::uint64_t read, std::uint64_t written) override {
        bytes_read_ += read;
        bytes_written_ += written;
        if (read != 0) counting::client_bytes_read(read);
        if (written != 0) counting::client_bytes_written(written);
    }

    void shutdown_send() override {
        if constexpr (Traits::plain) {
            if (state_ == over::transport) {
                boost::system::error_code ignored;
                transport_->shutdown(tcp::socket::shutdown_send, ignored);
            }
        }
    }

private:
    static network::proxy_error error(int line, const std::string& text) {
        return network::proxy_error(Traits::file, line, text);
    }

    void name_after(const tcp::endpoint& remote) {
        client_address_ = utility::ip::text_of(remote.address());
        id_ = client_address_ + "_" + std::to_string(remote.port());
    }

    tcp::socket& socket() {
        if constexpr (Traits::plain)
            return *transport_;
        else
            return transport_->next_layer();
    }

    void attach(delay_source source, std::shared_ptr<boost::asio::steady_timer> timer) {
        if (!timer) throw error(__LINE__, "throttle_timer is null");
        if (client_address_.empty()) throw error(__LINE__, "client address is empty");
        if (delay_) throw error(__LINE__, "throttler_ is not null");
        if (timer_) throw error(__LINE__, "timer_ is not null");
        delay_ = std::move(source);
        timer_ = std::move(timer);
    }

    static boost::asio::steady_timer::time_point expiry_after(std::int64_t ms) {
        using clock = boost::asio::steady_timer::clock_type;
        const auto now = clock::now();
        const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(clock::time_point::max() - now);
        if (ms >= room.count()) return clock::time_point::max();
        return now + std::chrono::milliseconds(ms);
    }

    // Each caller (each completion handler type) has its own log limit.
    template <typename F>
    void guard(const char* operation, F&& f) noexcept {
        static utility::log::rate_limit limit;
        try {
            f();
        } catch (const std::exception& e) {
            const char* what = e.what();
            if (std::uint64_t held = 0; limit.admit(held)) {
                try {
                    // Error texts may quote the request's URL; its password stays out of the log.
                    spdlog::error("{}::{} - ignoring unexpected exception {}{}", Traits::name, operation,
                                  http::mask_url_passwords((what && *what) ? what : "<not specified>"),
                                  utility::log::suppressed_note(held));
                } catch (...) {
                }
            }
        } catch (...) {
            if (std::uint64_t held = 0; limit.admit(held))
                spdlog::error("{}::{} - ignoring unexpected exception <not specified>{}", Traits::name, operation,
                              utility::log::suppressed_note(held));
        }
    }

    // The buffers are made zero-filled on first use; the read buffer is given back while the
    // connection idles or pumps, the peek buffer kept for the connection's life.
    static char* buffer_of(std::unique_ptr<char[]>& buffer) {
        if (!buffer) buffer = std::make_unique<char[]>(buffer_size);
        return buffer.get();
    }
    char* read_buffer() {
        if (!read_buffer_) {
            read_buffer_ = spare_read_buffers::take();
            read_dirty_ = 0;
        }
        return read_buffer_.get();
    }
    void release_read_buffer() {
        spare_read_buffers::give_back(read_buffer_, read_dirty_);
        read_buffer_.reset();
        read_dirty_ = 0;
    }

    void start_read(io_handler completion) {
        auto handler = [self = this->shared_from_this(), completion = std::move(completion)](
                           const boost::system::error_code& ec, std::size_t n) { self->handle_read(ec, n, completion); };
        std::size_t size = buffer_size;
        if (pump_reads_) {
            // Not zero-filled: its pages are touched only as far as reads fill them.
            if (!pump_buffer_) pump_buffer_.reset(new char[pump_read_size]);
            pending_read_ = pump_buffer_.get();
            size = pump_read_size;
        } else {
            pending_read_ = read_buffer();
        }
        const auto buffer = boost::asio::buffer(pending_read_, size);
        if (state_ == over::transport)
            transport_->async_read_some(buffer, std::move(handler));
        else
            layered_->async_read_some(buffer, std::move(handler));
    }

    // Reads what the socket holds without waiting; true when that ended the read (its completion is
    // posted, or run at once when the caller is itself a completion), false when nothing was there (and
    // no buffer is kept).
    bool read_at_once(io_handler& completion, bool post = true) {
        char* buffer = read_buffer();
        const ssize_t got = ::recv(socket().native_handle(), buffer, buffer_size, MSG_DONTWAIT);
        const int e = errno;
        boost::system::error_code ec;
        std::size_t n = 0;
        if (got > 0) {
            n = static_cast<std::size_t>(got);
        } else if (got == 0) {
            ec = boost::asio::error::eof;
        } else if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) {
            release_read_buffer();
            return false;
        } else {
            ec = boost::system::error_code(e, boost::asio::error::get_system_category());
        }
        pending_read_ = buffer;
        if (!post) {
            handle_read(ec, n, completion);
            return true;
        }
        boost::asio::post(transport_->get_executor(),
                          [self = this->shared_from_this(), completion = std::move(completion), ec, n] {
                              self->handle_read(ec, n, completion);
                          });
        return true;
    }

    void handle_read(const boost::system::error_code& ec, std::size_t n, const io_handler& completion) {
        bytes_read_ += n;
        counting::client_bytes_read(n);
        last_read_ = std::exchange(pending_read_, nullptr);
        if (last_read_ != nullptr && last_read_ == read_buffer_.get() && n > read_dirty_) read_dirty_ = n;
        guard("handle_read", [&] { completion(ec, n); });
        if (!pump_reads_) drop_idle_pump_buffer();
    }

    // The pump buffer goes once no read is pending into it.
    void drop_idle_pump_buffer() {
        if (!pump_buffer_ || pending_read_ == pump_buffer_.get() || lent_ == pump_buffer_.get()) return;
        if (last_read_ == pump_buffer_.get()) last_read_ = nullptr;
        pump_buffer_.reset();
    }

    void handle_throttle_timer(const boost::system::error_code& ec, std::string_view data, std::uint64_t turn,
                               const io_handler& completion) {
        if (turn == delayed_turn_) waiting_ = false;
        bool started = false;
        guard("handle_throttle_timer", [&] {
            if (ec == boost::asio::error::operation_aborted) throw error(__LINE__, "panic: timer operation aborted");
            if (ec) throw error(__LINE__, "panic: timer operation error");
            counting::client_bytes_written_throttled(data.size());
            write_now(data, completion);
            started = true;
        });
        // Every write completes: one that never reached the socket ends with the timer's error.
        if (!started)
            guard("handle_throttle_timer", [&] { completion(ec ? ec : boost::asio::error::operation_aborted, 0); });
    }

    void write_now(std::string_view data, io_handler completion) {
        if (writing_) throw error(__LINE__, "a write is already in progress");
        bytes_written_ += data.size();
        counting::client_bytes_written(data.size());
        writing_ = true;
        auto handler = [self = this->shared_from_this(), completion = std::move(completion)](
                           const boost::system::error_code& ec, std::size_t n) {
            self->writing_ = false;
            self->guard("handle_written", [&] { completion(ec, n); });
        };
        if (state_ == over::transport)
            boost::asio::async_write(*transport_, boost::asio::buffer(data), std::move(handler));
        else if constexpr (Traits::plain)
            layered_->async_write_some(boost::asio::buffer(data), std::move(handler));  // all of it
        else
            boost::asio::async_write(*layered_, boost::asio::buffer(data), std::move(handler));
    }

    void take(char* buffer, std::size_t capacity, std::string& target, std::size_t n) {
        if (n == 0) throw error(__LINE__, "bytes_transferred is zero");
        if (n > capacity) throw error(__LINE__, "bytes_transferred is larger than the buffer");
        if (!buffer) {
            // Nothing was ever read into it: it holds zeros, as a fresh buffer would.
            target.append(n, '\0');
            return;
        }
        target.append(buffer, n);
        std::memset(buffer, 0, n);
    }

    std::string id_;
    std::uint64_t bytes_read_ = 0;
    std::uint64_t bytes_written_ = 0;
    // What reads and writes go through: the accepted transport, or the TLS layer that handshake()
    // puts over it (a connection never goes back).
    enum class over : std::uint8_t { transport, layer };
    over state_ = over::transport;
    std::unique_ptr<char[]> read_buffer_;
    std::size_t read_dirty_ = 0;  // how far reads wrote into read_buffer_
    bool tried_first_read_ = false;
    // The tries to read at once that missed in a row (at most 4), and the tries left out since the last.
    std::uint8_t missed_tries_ = 0;
    std::uint8_t skipped_tries_ = 0;
    std::unique_ptr<char[]> peek_buffer_;
    std::unique_ptr<char[]> pump_buffer_;  // pump_read_size bytes, while pump reads are on
    bool pump_reads_ = false;
    char* pending_read_ = nullptr;  // the buffer the pending read fills
    char* last_read_ = nullptr;     // the buffer the last completed read filled
    char* lent_ = nullptr;          // lent bytes, lent_size_ of them, until they are given back
    std::size_t lent_size_ = 0;
    std::shared_ptr<transport_type> transport_;
    std::shared_ptr<layered_type> layered_;
    std::shared_ptr<network::throttler> throttler_;
    delay_source delay_;
    std::string client_address_;
    std::shared_ptr<boost::asio::steady_timer> timer_;
    bool writing_ = false;
    bool waiting_ = false;
    std::uint64_t delayed_turn_ = 0;
};

struct plain_traits {
    static constexpr bool plain = true;
    static constexpr const char* name = "plain_conn";
    static constexpr const char* file = "src/libs/network_client/plain_conn";
    using transport = tcp::socket;
    using layered = platform::tls_socket;
};

struct secure_traits {
    static constexpr bool plain = false;
    static constexpr const char* name = "secure_conn";
    static constexpr const char* file = "src/libs/network_client/secure_conn";
    using transport = tls_stream;
    using layered = tls_stream2;
};

extern template class basic_conn<plain_traits>;
extern template class basic_conn<secure_traits>;

// The connection of the plain listener.
using plain_conn = basic_conn<plain_traits>;
// The connection of the TLS listener; an in-place upgrade runs TLS inside its TLS.
using secure_conn = basic_conn<secure_traits>;

}  // namespace network::client
