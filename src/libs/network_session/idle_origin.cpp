#include "libs/network_session/idle_origin.hpp"

#include <boost/asio/error.hpp>

#include "libs/network_origin/connector.hpp"

namespace network {

struct origin_watch {
    std::weak_ptr<network::session> session;
    // Weak: the pending read keeps the connection alive, and closing it ends the read.
    std::weak_ptr<origin::conn> conn;
    bool reading = true;
    bool stopping = false;  // the next request is about to be written: the read was cancelled for it
    bool spoiled = false;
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
        // Bytes that came in while the read was being cancelled came before the request all the same.
        if (conn && conn->bytes_waiting()) why = "the origin sent bytes while no request was outstanding";
    } else {
        why = "the origin connection ended while idle (" + error.message() + ")";
    }
    w->spoiled = !why.empty();
    auto then = std::move(w->then);
    const auto s = w->session.lock();
    if (!s) return;
    const bool current = conn && s->origin == conn;
    if (s->origin_watch == w) s->origin_watch.reset();
    if (w->spoiled && current) {
        OSTRANY_SESSION_DEBUG(s, why + ": the connection will not carry another request");
        drop_origin(*s);
    }
    if (then) then(!w->spoiled && current);
}

}  // namespace

void watch_idle_origin(const std::shared_ptr<network::session>& s) {
    if (!s->origin) return;
    auto w = std::make_shared<origin_watch>();
    w->session = s;
    w->conn = s->origin;
    s->origin_watch = w;
    s->origin->async_read(
        [w](const boost::system::error_code& ec, std::size_t n) { handle_watch_read(w, ec, n); });
}

void end_idle_watch(const std::shared_ptr<network::session>& s, std::function<void(bool)> then) {
    const auto w = s->origin_watch;
    if (!w || !w->reading || w->conn.lock() != s->origin) {
        s->origin_watch.reset();
        then(s->origin != nullptr);
        return;
    }
    w->stopping = true;
    w->then = std::move(then);
    s->origin->cancel();
}

void drop_origin(network::session& s) {
    s.origin_watch.reset();
    s.answered_origin.reset();
    if (s.origin) s.origin->close();
    s.origin.reset();
}

}  // namespace network
