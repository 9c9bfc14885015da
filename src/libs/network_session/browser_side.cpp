#include "libs/network_session/browser_side.hpp"

#include <boost/asio/ssl/stream.hpp>

#include "libs/network_client/conn.hpp"
#include "libs/network_server/limiter.hpp"

namespace network {

browser_side::browser_side(const session_services& services) : services_(services), timeout_(*services.strand) {}

browser_side::~browser_side() {
    if (admitted_ && services_.limiter) services_.limiter->release(client_ip_);
}

void browser_side::accepted(const accepted_peer& peer) {
    if (!peer.user_ip.empty()) client_ip_ = peer.user_ip;
    if (peer.acceptee) acceptee_ = peer.acceptee;
    if (peer.sacceptee) sacceptee_ = peer.sacceptee;
    if (peer.no_delay) no_delay_set_ = true;
}

void browser_side::attach(std::shared_ptr<client::conn> conn) { conn_ = std::move(conn); }

std::shared_ptr<tcp_socket> browser_side::socket() const {
    if (auto socket = acceptee_.lock()) return socket;
    if (auto stream = sacceptee_.lock()) return std::shared_ptr<tcp_socket>(stream, &stream->next_layer());
    return nullptr;
}

void browser_side::send_without_delay() const {
    // Once per connection: the option stays on the socket, and every answer asks for it.
    if (no_delay_set_) return;
    boost::system::error_code ec;
    if (auto s = socket()) {
        s->set_option(boost::asio::ip::tcp::no_delay(true), ec);
        no_delay_set_ = !ec;
    }
}

void browser_side::close() {
    boost::system::error_code ignored;
    if (auto s = socket()) s->close(ignored);
    // A plain connection that turned into TLS inside a tunnel has moved its socket into that layer.
    if (conn_) conn_->close();
}

void browser_side::reset() {
    boost::system::error_code ignored;
    if (auto s = socket()) {
        s->set_option(boost::asio::socket_base::linger(true, 0), ignored);
        s->close(ignored);  // at once: a socket's destructor would close gracefully
    }
}

void browser_side::reset_for_time_out() {
    timed_out_ = true;
    reset();
}

void browser_side::arm_timeout(std::chrono::steady_clock::duration limit) {
    if (timeout_action_set_) {
        timeout_.arm(limit);
        return;
    }
    timeout_action_set_ = true;
    // The limit is a member: once this side is gone, it never runs out.
    timeout_.arm(limit, [this] {
        OSTRANY_SESSION_DEBUG(services_, "time limit reached, closing the client connection");
        time_out();
    });
}

void browser_side::time_out() {
    timed_out_ = true;
    close();
}

bool browser_side::keep_pending(std::string bytes) {
    if (bytes.empty()) return true;
    if (pending_request_bytes.size() + bytes.size() > services_.limits.request_head_max) return false;
    pending_request_bytes += bytes;
    return true;
}

void browser_side::cancel_timeout() { timeout_.clear(); }

}  // namespace network
