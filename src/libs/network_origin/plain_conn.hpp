#pragma once
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/buffer.hpp>

#include "include.core/utility/memory/spare_buffers.hpp"
#include "libs/network_origin/connector.hpp"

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

// A plain origin connection: plain HTTP requests and opaque tunnels. Shares the session's socket.
class plain_conn final : public pconn, public std::enable_shared_from_this<plain_conn> {
public:
    explicit plain_conn(socket_ptr socket);
    ~plain_conn() override;
    plain_conn(const plain_conn&) = delete;
    plain_conn& operator=(const plain_conn&) = delete;

    std::pair<std::uint64_t, std::uint64_t> counters() const override;
    void reset_counters() override;
    void async_write(std::string_view data, io_handler handler) override;
    void async_read(io_handler handler) override;
    void take_read(std::string& out, std::size_t n) override;
    void take_read_with(std::size_t n, const std::function<void(std::string_view)>& use) override;
    std::string_view lend_read(std::size_t n) override;
    void return_read() override;
    void pump_reads(bool on) override;
    void shutdown() override;
    void cancel() override;
    bool bytes_waiting() const override;
    void close() override;
    boost::asio::ip::tcp::socket* bare_socket() override;

private:
    socket_ptr socket_;
    detail::read_buffers buffers_;
    std::uint64_t bytes_read_ = 0;
    std::uint64_t bytes_written_ = 0;
    bool shut_down_ = false;
};


}  // namespace network::origin
