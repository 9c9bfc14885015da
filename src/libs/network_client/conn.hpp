#pragma once
// The browser side of a session: one accepted connection, plain or TLS, that the session reads,
// writes, peeks at and may turn into a TLS server connection in place.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/tls_names.hpp"

namespace network { class throttler; }

namespace network::client {

using tcp = boost::asio::ip::tcp;
using tls_stream = boost::asio::ssl::stream<tcp::socket>;

// Completions: called once, on the connection's executor.
using io_handler = std::function<void(const boost::system::error_code&, std::size_t)>;

// The most one read takes while a body or a tunnel is pumped.
inline constexpr std::size_t pump_read_size = 65536;
using handshake_handler = std::function<void(const boost::system::error_code&)>;

class conn {
public:
    virtual ~conn() = default;
    // "<ip>_<port>" of the browser.
    virtual std::string address() const = 0;
    // {bytes read, bytes written} since the last reset.
    virtual std::pair<std::uint64_t, std::uint64_t> counters() const = 0;
    virtual void reset_counters() = 0;
    // Reads up to 8192 bytes into the connection's read buffer; while pump reads are on, up to
    // pump_read_size bytes into the pump buffer.
    virtual void async_read(io_handler completion) = 0;
    // A body or a tunnel is pumped: reads go into a larger buffer taken now and given back when
    // they are turned off (at once, or when the read still pending into it completes).
    virtual void pump_reads(bool on) = 0;
    // The connection waits for its next request: the read buffer is given back (a plain connection
    // waits for bytes before it takes one again); nothing while a read is pending.
    virtual void release_buffers() = 0;
    // Writes all of `data`, which the caller keeps alive until the completion; throttled
    // connections wait the throttler's delay first.
    virtual void async_write(std::string_view data, io_handler completion) = 0;
    // Appends the first n bytes of the buffer the last read used to target and zeroes them.
    virtual void take_read(std::string& target, std::size_t n) = 0;
    // take_read in two steps, for a caller that writes the bytes on from where they were read: the
    // bytes stay in place, and the buffer with them, until return_read zeroes them. No read may start
    // in between.
    virtual std::string_view lend_read(std::size_t n) = 0;
    virtual void return_read() = 0;
    // Looks at up to 8192 waiting bytes without consuming them (plain connections only).
    virtual void async_peek(io_handler completion) = 0;
    // Layers TLS in the server role on the connection and runs the handshake.
    virtual void handshake(boost::asio::ssl::context& context, handshake_handler completion) = 0;
    // Plain connection as accepted: shuts down the sending direction; otherwise nothing.
    virtual void shutdown_send() = 0;
    virtual void take_peeked(std::string& target, std::size_t n) = 0;
    // Closes the socket under every layer at once; pending operations complete with an error.
    virtual void close() = 0;
    // The plain socket itself when nothing stands between it and the bytes (no TLS layer, no throttle)
    // and no read is pending or lent, for a tunnel that moves bytes with non-blocking calls of its own;
    // else nullptr. What it moves that way it adds with count_moved.
    virtual tcp::socket* bare_socket() { return nullptr; }
    virtual void count_moved(std::uint64_t read, std::uint64_t written) {
        (void)read;
        (void)written;
    }
};

// What a throttled connection asks before each write.
struct write_delay {
    bool required = false;
    std::int64_t milliseconds = 0;
};
using delay_source = std::function<write_delay(const std::string& client_address, std::uint64_t bytes)>;

// `remote`: the peer's address when the accept gave it; else it is asked of the socket.
struct conn_factory {
    using peer_address = std::optional<tcp::endpoint>;
    static std::shared_ptr<conn> construct_plain(std::shared_ptr<tcp::socket> socket, const peer_address& remote = {});
    static std::shared_ptr<conn> construct_secure(std::shared_ptr<tls_stream> stream, const peer_address& remote = {});
    static std::shared_ptr<conn> construct_throttled_plain(std::shared_ptr<tcp::socket> socket,
                                                           std::shared_ptr<network::throttler> throttler,
                                                           std::shared_ptr<boost::asio::steady_timer> timer,
                                                           const peer_address& remote = {});
    static std::shared_ptr<conn> construct_throttled_secure(std::shared_ptr<tls_stream> stream,
                                                            std::shared_ptr<network::throttler> throttler,
                                                            std::shared_ptr<boost::asio::steady_timer> timer,
                                                            const peer_address& remote = {});
};

}  // namespace network::client
