#pragma once
// Connections towards origin servers. The session connects a TCP socket and hands it to the listener's
// connector, which wraps it into a plain or a TLS origin connection.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <openssl/types.h>

namespace crypto { class ilibrary; }

namespace network::origin {

// Verification modes of the origin settings ("ccadb", "winstore", "certmgr").
constexpr std::int32_t verify_mode_openssl_default = 1;
constexpr std::int32_t verify_mode_winstore = 3;
constexpr std::int32_t verify_mode_certmgr = 4;

using socket_ptr = std::shared_ptr<boost::asio::ip::tcp::socket>;
using io_handler = std::function<void(const boost::system::error_code&, std::size_t)>;
using handshake_handler = std::function<void(const boost::system::error_code&)>;

// The most one read takes while a body or a tunnel is pumped.
inline constexpr std::size_t pump_read_size = 65536;

// Every origin connection. Completion handlers run on the executor of the socket handed in (the
// session's strand); one read and one write may be pending at a time.
class conn {
public:
    virtual ~conn() = default;
    // {bytes read, bytes written}
    virtual std::pair<std::uint64_t, std::uint64_t> counters() const = 0;
    virtual void reset_counters() = 0;
    // `data` is not copied: the caller keeps it alive and unchanged until the handler has run.
    virtual void async_write(std::string_view data, io_handler handler) = 0;
    // One receive of at most 8192 bytes into the connection's buffer (pump_read_size bytes into the
    // pump buffer while pump reads are on); take the data with take_read.
    virtual void async_read(io_handler handler) = 0;
    // Appends the first `n` bytes of the buffer the last read used to `out` and zeroes them.
    virtual void take_read(std::string& out, std::size_t n) = 0;
    // take_read without the copy into a text, for a caller that only passes the bytes on: hands the
    // same bytes to `use`, then zeroes them.
    virtual void take_read_with(std::size_t n, const std::function<void(std::string_view)>& use) = 0;
    // take_read in two steps, for a caller that writes the bytes on from where they were read: the
    // bytes stay in place, and the buffer with them, until return_read zeroes them. No read may start
    // in between.
    virtual std::string_view lend_read(std::size_t n) = 0;
    virtual void return_read() = 0;
    // A body or a tunnel is pumped: reads go into a larger buffer taken now and given back when
    // they are turned off (at once, or when the read still pending into it completes).
    virtual void pump_reads(bool on) = 0;
    virtual void shutdown() = 0;
    // Ends the pending read and write at once (they complete with operation_aborted); the
    // connection stays open and usable.
    virtual void cancel() = 0;
    // True when the origin has sent bytes that no read has taken yet (a TLS connection: or its end).
    virtual bool bytes_waiting() const = 0;
    // The next read that has to wait for the socket is queued without trying it first: for a watch whose
    // end asks bytes_waiting about whatever came before it began.
    virtual void next_read_waits() {}
    // Closes the socket at once, without a closing exchange; pending operations end with an error.
    virtual void close() = 0;
    // The socket itself, for a watch that waits on it without passing through this object (a plain
    // connection still open for sending); else nullptr.
    virtual boost::asio::ip::tcp::socket* bare_socket() { return nullptr; }
    // Bytes a caller moved through bare_socket itself, counted as this connection's reads and writes.
    virtual void count_moved(std::uint64_t read, std::uint64_t written) {
        (void)read;
        (void)written;
    }
};

class pconn : public conn {};

class sconn : public conn {
public:
    virtual void handshake(const std::string& server_name, handshake_handler handler) = 0;
    virtual std::vector<std::string> verification_errors() const = 0;
    // The origin's certificate, or empty when it presented none.
    virtual std::shared_ptr<X509> peer_certificate() const = 0;
};

class connector {
public:
    connector() = default;
    connector(const connector&) = delete;
    connector& operator=(const connector&) = delete;

    // Unused; always fails with an empty runtime error.
    virtual std::shared_ptr<conn> make(socket_ptr socket) = 0;
    virtual std::shared_ptr<pconn> make_plain(socket_ptr socket) = 0;
    // Moves the socket out of the caller's socket object into the TLS connection.
    virtual std::shared_ptr<sconn> make_secure(socket_ptr socket) = 0;
    virtual ~connector() = default;
};

struct connector_config {
    std::int32_t origin_verification_mode = verify_mode_certmgr;
    std::string trusted;        // trusted CA bundle: must exist
    std::string untrusted;      // untrusted CA folder: must be a folder when set
    std::string cipher_list;    // TLS 1.2 and below; empty keeps the library default
    std::string cipher_suites;  // TLS 1.3; empty keeps the library default
    std::string min_proto;      // "no_sslv3" (default), "no_tlsv1", "no_tlsv1_1", "no_tlsv1_2"
    bool allow_legacy = false;  // legacy renegotiation with origins
};

struct connector_factory {
    // `openssl` is the initialised library object; it is not kept.
    static std::shared_ptr<connector> construct(std::shared_ptr<crypto::ilibrary> openssl,
                                                const connector_config& config);
};

}  // namespace network::origin
