#include "libs/network_session/idle_origin.hpp"

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/error.hpp>

#include "libs/network_origin/connector.hpp"
#include "platform/sockets.hpp"

namespace network {

struct origin_watch {
    // The side is reached only while the session is there.
    std::weak_ptr<network::session> session;
    origin_side* origin = nullptr;
    // Weak: the pending read keeps the connection alive, and closing it ends the read.
    std::weak_ptr<origin::conn> conn;
    bool reading = true;
    bool stopping = false;  // the next request is about to be written: the read was cancelled for it
    bool on_socket = false;  // a plain connection: its socket is waited on, nothing is read
    bool spoiled = false;
    char peeked = 0;  // the watch's peek; what it sees is looked at again on the socket
    std::function<void(bool)> then;
};

namespace {

void handle_watch_read(const std::shared_ptr<origin_watch>& w, const boost::system::error_code& error,
                       std::size_t bytes) {
    w->reading = false;
    const auto conn = w->conn.lock();
    std::string why;
    if (!error) {
        if (conn && bytes > 0) {
            std::string discarded;
            conn->take_read(discarded, bytes);
        }
        why = "the origin sent " + std::to_string(bytes) + " bytes while no request was outstanding";
    } else if (error == boost::asio::error::operation_aborted && w->stopping) {
        // Bytes that came in while the read was being cancelled came before the request all the same, and
        // so did the origin's end.
        if (conn && conn->bytes_waiting()) why = "the origin sent bytes, or its end, while no request was outstanding";
    } else {
        why = "the origin connection ended while idle (" + error.message() + ")";
    }
    w->spoiled = !why.empty();
    auto then = std::move(w->then);
    const auto s = w->session.lock();
    if (!s) return;
    auto& origin = *w->origin;
    const bool current = conn && origin.shared_conn() == conn;
    if (origin.watch == w) origin.watch.reset();
    if (w->spoiled && current) {
        OSTRANY_SESSION_DEBUG(origin, why + ": the connection will not carry another request");
        origin.drop();
    }
    if (then) then(!w->spoiled && current);
}

// What an idle plain connection's socket holds, looked at without taking it: nothing yet (empty), or why
// the connection can carry no other request.
std::string idle_spoiler(boost::asio::ip::tcp::socket& socket) {
    char byte;
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
        // Taken as the watch's read would have taken them, so the close that follows is an orderly one.
        char discarded[8192];
        [[maybe_unused]] const auto taken = ::recv(socket.native_handle(), discarded, sizeof discarded, MSG_DONTWAIT);
        return "the origin sent bytes while no request was outstanding";
    }
    if (n == 0) return "the origin connection ended while idle (End of file)";
    const int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) return {};
    return "the origin connection ended while idle (" + boost::system::error_code(e, boost::system::system_category()).message() + ")";
}

void wait_on_socket(const std::shared_ptr<origin_watch>& w, boost::asio::ip::tcp::socket& socket);

void handle_watch_wait(const std::shared_ptr<origin_watch>& w, const boost::system::error_code& error) {
    // Ended for a request: end_idle_watch looked at the socket itself and went on.
    if (w->stopping) return;
    w->reading = false;
    const auto conn = w->conn.lock();
    const auto s = w->session.lock();
    if (!s || !conn) return;
    auto& origin = *w->origin;
    if (origin.shared_conn() != conn || origin.watch != w) return;
    auto* socket = conn->bare_socket();
    std::string why;
    if (error)
        why = "the origin connection ended while idle (" + error.message() + ")";
    else if (socket == nullptr)
        why = "the origin connection ended while idle";
    else
        why = idle_spoiler(*socket);
    if (why.empty()) {
        // Woken with nothing to read after all: watch on.
        wait_on_socket(w, *socket);
        return;
    }
    w->spoiled = true;
    origin.watch.reset();
    OSTRANY_SESSION_DEBUG(origin, why + ": the connection will not carry another request");
    origin.drop();
}

void wait_on_socket(const std::shared_ptr<origin_watch>& w, boost::asio::ip::tcp::socket& socket) {
    w->reading = true;
    // Queued without a system call: a wait would re-arm the socket's registration, and a plain read would
    // try the socket first. What came in before the watch began is found by the look at the socket that
    // ends the watch.
    platform::next_read_waits(socket);
    socket.async_receive(boost::asio::buffer(&w->peeked, 1), boost::asio::ip::tcp::socket::message_peek,
                         [w](const boost::system::error_code& ec, std::size_t) { handle_watch_wait(w, ec); });
}

}  // namespace

void watch_idle_origin(const session_ptr& hold, origin_side& origin) {
    if (!origin.connected()) return;
    auto w = std::make_shared<origin_watch>();
    w->session = hold;
    w->origin = &origin;
    w->conn = origin.shared_conn();
    origin.watch = w;
    auto& conn = origin.conn();
    // A plain connection is watched on its socket: the request that ends the watch looks at the socket
    // at once and goes on, without waiting for a cancelled read to come back.
    if (auto* socket = conn.bare_socket()) {
        w->on_socket = true;
        wait_on_socket(w, *socket);
        return;
    }
    // What came in before the watch began is found when it ends (bytes_waiting), so its read of the
    // socket needs no first try.
    conn.next_read_waits();
    conn.async_read([w](const boost::system::error_code& ec, std::size_t n) { handle_watch_read(w, ec, n); });
}

void end_idle_watch(origin_side& origin, std::function<void(bool)> then) {
    const auto w = origin.watch;
    if (!w || !w->reading || !origin.connected() || w->conn.lock() != origin.shared_conn()) {
        origin.watch.reset();
        then(origin.connected());
        return;
    }
    w->stopping = true;
    if (w->on_socket) {
        w->reading = false;
        origin.watch.reset();
        auto* socket = origin.conn().bare_socket();
        const std::string why = socket ? idle_spoiler(*socket) : "the origin connection ended while idle";
        // The cancelled wait comes back later and finds the watch stopped.
        if (socket) {
            boost::system::error_code ignored;
            socket->cancel(ignored);
        }
        if (!why.empty()) {
            OSTRANY_SESSION_DEBUG(origin, why + ": the connection will not carry another request");
            origin.drop();
        }
        then(why.empty());
        return;
    }
    w->then = std::move(then);
    origin.conn().cancel();
}

}  // namespace network
