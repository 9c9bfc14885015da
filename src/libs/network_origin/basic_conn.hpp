#pragma once
// What the plain and the TLS origin connections share: reads into the connection's buffers, writes,
// the counters, cancelling and closing. Each kind derives its class from one instantiation
// (plain_conn.cpp, secure_conn.cpp), so this template is compiled twice in all; what only one kind
// does (the plain half-close, the TLS handshake and closing exchange) stays in its own class.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "include.core/records/proxy_error.hpp"
#include "include.core/utility/memory/spare_buffers.hpp"
#include "libs/network_origin/connector.hpp"
#include "libs/network_origin/counters.hpp"
#include "platform/tls_socket.hpp"

namespace network::origin {

namespace detail {

// Head buffers: with a new origin connection per request, each would otherwise allocate and zero 8 KiB.
using spare_heads = utility::spare_buffers<8192, 16>;

// The read buffers of an origin connection: heads go into the 8 KiB one it holds; while a body or
// a tunnel is pumped, reads go into a larger one taken for the pump.
class read_buffers {
public:
    static constexpr std::size_t head_size = spare_heads::size;
    read_buffers() = default;
    read_buffers(const read_buffers&) = delete;
    read_buffers& operator=(const read_buffers&) = delete;
    ~read_buffers() { spare_heads::give_back(head_, head_dirty_); }

    // The buffer of the read that starts now.
    boost::asio::mutable_buffer start_read(bool head_only = false) {
        // Lent bytes may still be on their way out of the process.
        if (lent_ != nullptr) throw_lent();
        if (pump_ && !head_only) {
            // Not zero-filled: its pages are touched only as far as reads fill them.
            if (!pump_buffer_) pump_buffer_.reset(new char[pump_read_size]);
            pending_ = pump_buffer_.get();
            return {pending_, pump_read_size};
        }
        pending_ = head_.get();
        return {pending_, head_size};
    }
    // The read ended; its bytes are the ones take() takes. A failed read is taken to have written all
    // of its buffer.
    void read_ended(const boost::system::error_code& ec, std::size_t n) {
        if (pending_ == head_.get()) head_dirty_ = std::max(head_dirty_, ec ? head_size : std::min(n, head_size));
        last_ = std::exchange(pending_, nullptr);
    }
    // After the read's handler: a pump buffer no longer wanted goes.
    void settle() {
        if (!pump_) drop_pump_buffer();
    }
    void pump(bool on) {
        pump_ = on;
        if (!on) drop_pump_buffer();
    }
    void take(std::string& out, std::size_t n, const char* source);
    void take_with(std::size_t n, const std::function<void(std::string_view)>& use, const char* source);
    std::string_view lend(std::size_t n, const char* source);
    void give_back();
    // Zero-filled when made, the head buffer holds bytes only as far as reads wrote into it.
    void clear() {
        std::memset(head_.get(), 0, std::exchange(head_dirty_, 0));
        if (pending_ == nullptr) pump_buffer_.reset();
    }

private:
    [[noreturn]] static void throw_lent();
    void drop_pump_buffer() {
        if (!pump_buffer_ || pending_ == pump_buffer_.get() || lent_ == pump_buffer_.get()) return;
        if (last_ == pump_buffer_.get()) last_ = nullptr;
        pump_buffer_.reset();
    }

    std::unique_ptr<char[]> head_ = spare_heads::take();  // zero-filled when taken
    std::size_t head_dirty_ = 0;  // how far reads wrote into head_
    std::unique_ptr<char[]> pump_buffer_;
    char* pending_ = nullptr;
    char* last_ = nullptr;
    char* lent_ = nullptr;  // lent bytes, lent_size_ of them, until they are given back
    std::size_t lent_size_ = 0;
    bool pump_ = false;
};

// Runs a caller's completion handler; its standard exceptions end here.
template <typename Handler, typename... Args>
void run_handler(const Handler& handler, Args&&... args) noexcept {
    try {
        handler(std::forward<Args>(args)...);
    } catch (const std::exception&) {
    }
}
}  // namespace detail

// Traits (below): `tls`, `file` (the source named by errors), `interface` (pconn or sconn), `conn` (the
// kind's class, derived from this one) and `stream` (what is read and written). The kind's class may
// hide check_write(), check_read() and early_read(handler), to refuse traffic or to hand over bytes a
// read took before the first async_read; they are called without a virtual call.
template <typename Traits>
class basic_conn : public Traits::interface, public std::enable_shared_from_this<typename Traits::conn> {
public:
    using stream_type = typename Traits::stream;

    basic_conn(const basic_conn&) = delete;
    basic_conn& operator=(const basic_conn&) = delete;

    std::pair<std::uint64_t, std::uint64_t> counters() const override { return {bytes_read_, bytes_written_}; }
    void reset_counters() override { bytes_read_ = bytes_written_ = 0; }

    void async_write(std::string_view data, io_handler handler) override {
        kind().check_write();
        bytes_written_ += data.size();
        count::bytes_written(data.size());
        auto done = [self = this->shared_from_this(), handler = std::move(handler)](
                        const boost::system::error_code& ec, std::size_t n) { detail::run_handler(handler, ec, n); };
        if constexpr (Traits::tls)
            stream_->async_write_some(boost::asio::buffer(data), std::move(done));  // all of it
        else
            boost::asio::async_write(*stream_, boost::asio::buffer(data), std::move(done));
    }

    void async_read(io_handler handler) override {
        kind().check_read();
        if (kind().early_read(handler)) return;
        stream_->async_read_some(buffers_.start_read(), [self = this->shared_from_this(), handler = std::move(handler)](
                                                            const boost::system::error_code& ec, std::size_t n) {
            self->count_read(n);
            self->buffers_.read_ended(ec, n);
            detail::run_handler(handler, ec, n);
            self->buffers_.settle();
        });
    }

    void take_read(std::string& out, std::size_t n) override {
        kind().check_read();
        buffers_.take(out, n, Traits::file);
    }
    void take_read_with(std::size_t n, const std::function<void(std::string_view)>& use) override {
        kind().check_read();
        buffers_.take_with(n, use, Traits::file);
    }
    std::string_view lend_read(std::size_t n) override {
        kind().check_read();
        return buffers_.lend(n, Traits::file);
    }
    void return_read() override { buffers_.give_back(); }
    void count_moved(std::uint64_t read, std::uint64_t written) override {
        if (read != 0) count_read(read);
        if (written != 0) {
            bytes_written_ += written;
            count::bytes_written(written);
        }
    }
    void pump_reads(bool on) override { buffers_.pump(on); }

    void cancel() override {
        boost::system::error_code ignored;
        if (stream_) stream_->lowest_layer().cancel(ignored);
    }

    void close() override {
        boost::system::error_code ignored;
        if (stream_) stream_->lowest_layer().close(ignored);
    }

protected:
    explicit basic_conn(std::shared_ptr<stream_type> stream) : stream_(std::move(stream)) {
        if (!stream_) throw network::proxy_error(Traits::file, __LINE__, "socket is null");
        // What the proxy forwards leaves in the pieces one read took: without this, each write smaller than
        // a segment would wait for the origin to acknowledge the one before, which it may delay while it
        // waits for the rest (a TLS record split over two writes).
        boost::system::error_code ignored;
        stream_->lowest_layer().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
        if constexpr (Traits::tls)
            count::secure_connection_opened();
        else
            count::plain_connection_opened();
    }

    ~basic_conn() override {
        stream_.reset();
        buffers_.clear();
        bytes_read_ = bytes_written_ = 0;
        shut_down_ = true;
        if constexpr (Traits::tls)
            count::secure_connection_closed();
        else
            count::plain_connection_closed();
    }

    // The hooks a kind hides; by default traffic is never refused and no read comes early.
    void check_write() const {}
    void check_read() const {}
    bool early_read(io_handler&) { return false; }

    void count_read(std::size_t n) {
        bytes_read_ += n;
        count::bytes_read(n);
    }

    std::shared_ptr<stream_type> stream_;
    detail::read_buffers buffers_;
    std::uint64_t bytes_read_ = 0;
    std::uint64_t bytes_written_ = 0;
    bool shut_down_ = false;

private:
    typename Traits::conn& kind() { return static_cast<typename Traits::conn&>(*this); }
};

class plain_conn;
class secure_conn;

struct plain_traits {
    static constexpr bool tls = false;
    static constexpr const char* file = "src/libs/network_origin/plain_conn";
    using interface = pconn;
    using conn = plain_conn;
    using stream = boost::asio::ip::tcp::socket;
};

struct secure_traits {
    static constexpr bool tls = true;
    static constexpr const char* file = "src/libs/network_origin/secure_conn";
    using interface = sconn;
    using conn = secure_conn;
    using stream = platform::tls_socket;
};

// Compiled in plain_conn.cpp and secure_conn.cpp.
extern template class basic_conn<plain_traits>;
extern template class basic_conn<secure_traits>;

}  // namespace network::origin
