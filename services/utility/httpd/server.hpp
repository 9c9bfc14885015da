#pragma once
// The HTTP and HTTPS server of the background programs: one listener, routes by exact path or by
// prefix, a body per route either buffered up to a cap or streamed into a private temporary file,
// head and idle time-outs, a chosen number of I/O threads, and two ways to stop. Handlers run on the
// I/O threads; Asio and Beast stay inside server.cpp.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/error.hpp"

struct ssl_ctx_st;
struct ssl_st;

namespace utility::httpd {

struct header {
    std::string name;
    std::string value;
};

struct request {
    std::string method;
    std::string target;  // path and query as sent
    std::string path;    // the target without its query
    unsigned version = 11;
    std::vector<header> headers;
    std::string remote;         // "192.0.2.1:5000" or "[2001:db8::1]:5000"; IPv4-mapped peers in dotted form
    std::string remote_ip;      // the remote address without its port
    std::string local_ip;       // the address the connection arrived on
    std::string body;           // buffered routes
    int body_fd = -1;           // file routes: the body in an unnamed file, read from offset 0
    std::uint64_t body_size = 0;
    bool body_too_large = false;  // file routes: the body passed the cap and was not kept

    // The first field of that name (letter case ignored); empty when there is none.
    std::string_view field(std::string_view name) const;
};

struct response {
    unsigned status = 200;
    std::vector<header> headers;
    std::string body;

    void set(std::string name, std::string value);
    // A text answer as "text/plain; charset=utf-8".
    void text(unsigned status, std::string body);
};

using handler = std::function<void(request&, response&)>;

enum class body_kind { buffered, file };

struct route {
    std::string path;
    bool prefix = false;  // every path that begins with `path`
    body_kind body = body_kind::buffered;
    // Buffered routes answer 413 beyond it; file routes call the handler with body_too_large.
    std::uint64_t max_body = 1 << 20;
    std::string temp_dir;  // file routes: where the unnamed body file lives
    handler handle;
};

struct options {
    std::string address;  // empty: every IPv4 and IPv6 address
    std::uint16_t port = 0;
    std::vector<route> routes;  // the first match wins; no match answers 404
    // Set: every connection speaks TLS over a context that this configures.
    std::function<error(ssl_ctx_st*)> tls;
    // Called for every TLS connection before its handshake, with the local address it arrived on.
    std::function<void(ssl_st*, const std::string& local_ip)> tls_connection;
    // For handshakes that the certificate callback suspends (it answers -1 while the certificate is
    // made elsewhere): called with the connection and a function that continues its handshake, which
    // must be called once, from any thread, when the handshake may go on. Without it such a
    // handshake fails.
    std::function<void(ssl_st*, std::function<void()> resume)> tls_suspended;
    std::chrono::milliseconds head_timeout{30000};  // handshake, and the whole request head
    std::chrono::milliseconds idle_timeout{60000};  // no byte of the body or the answer moves
    // A body must keep to this rate (bytes a second) on average: each byte buys time at that rate,
    // and a body may be at most `body_window` ahead, which it also gets at its start. A drip that
    // sends a byte now and then is cut off although it is never idle.
    std::uint64_t min_body_rate = 2048;
    std::chrono::milliseconds body_window{30000};
    unsigned threads = 2;
    // Open connections at most. One more arriving closes the connection that has held its place
    // longest without a request to handle or answer (waiting for one, or still sending its head or
    // body); when every connection is being answered the new one is closed at once.
    std::size_t max_connections = 1000;
    // Told of what a log should show: the listener out of descriptors (once, as it begins) and
    // accepting again.
    std::function<void(const std::string&)> log;
};

class server {
public:
    explicit server(options o);
    ~server();  // close_now
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    // Raises the process's descriptor limit to its hard limit, opens the listener ("listen tcp
    // <address>: bind: <reason>" when it can't) and starts the I/O threads.
    error start();
    std::uint16_t port() const;  // the bound port, 0 before start
    std::string address_text() const;  // "<address>:<port>" as configured

    // Closes the listener and every open connection at once; requests under way are cut off.
    void close_now();
    // Stops accepting, closes idle connections and lets the requests in progress finish (each
    // connection closes after its answer); whatever is left after `grace` is closed at once.
    void shutdown(std::chrono::milliseconds grace);

    struct impl;

private:
    std::unique_ptr<impl> impl_;
};

}  // namespace utility::httpd
