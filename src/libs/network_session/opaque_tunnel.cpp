#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "libs/network_client/conn.hpp"
#include "libs/network_origin/connector.hpp"
#include "libs/network_session/messages.hpp"
#include "libs/network_session/responder.hpp"
#include "libs/network_session/tunnel.hpp"
#include "libs/perf/counters.hpp"

namespace network {

namespace {

// A peer that closed its connection: the end of the stream, also a TLS browser that closed
// without close_notify.
bool clean_end(const boost::system::error_code& error) {
    return error == boost::asio::error::eof || error == boost::asio::ssl::error::stream_truncated;
}

// The most one direction moves in one go before the other direction and the other sessions get
// their turn.
constexpr int direct_burst = 16;
// One direction's buffer: what one read takes, as the reads through the connections do.
constexpr std::size_t direct_size = client::pump_read_size;

bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

// The direct moves' completions come straight from the reactor: as the connections do for theirs,
// a standard exception ends here rather than in the I/O thread's loop.
template <typename F>
void guarded(F&& f) noexcept {
    try {
        f();
    } catch (const std::exception&) {
    }
}

}  // namespace

// ---- the 200 answer ----

opaque_tunnel_starting::opaque_tunnel_starting(session_ptr hold, const session_services& services,
                                               browser_side& browser, origin_side& origin, transaction& tx)
    : hold_(std::move(hold)), services_(services), browser_(browser), origin_(origin), tx_(tx) {
    OSTRANY_SESSION_DEBUG(services_, "constructed");
}

void opaque_tunnel_starting::start(std::string extra) {
    OSTRANY_SESSION_DEBUG(services_, "starting opaque tunnel");
    if (!extra.empty()) {
        const std::string message =
            "additional data after connect request for opaque tunnel was found in the client socket: " + extra;
        OSTRANY_SESSION_DEBUG(services_, mask_credentials(message));
        steps::fail_plain_request(hold_, 400, message);
        return;
    }
    http::headers headers;
    add_negotiate_header(browser_, tx_, headers);
    add_informational_headers(tx_, headers);
    error_reply reply;
    reply.code = 200;
    reply.reason_phrase = "Connection Established";
    for (const auto& h : headers) reply.headers.emplace_back(h.name, h.value);
    connect_reply_ = services_.responder->select_template(reply);
    browser_.cancel_timeout();
    browser_.arm_timeout(services_.limits.write_progress);
    browser_.conn().async_write(connect_reply_,
                                [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                                    self->handle_connect_ok_sent(ec);
                                });
}

void opaque_tunnel_starting::handle_connect_ok_sent(const boost::system::error_code& error) {
    browser_.cancel_timeout();
    if (error) {
        OSTRANY_SESSION_DEBUG(services_, "network error: " + error.message());
        steps::terminate(hold_, error);
        return;
    }
    OSTRANY_SESSION_DEBUG(services_, "client <<< " + mask_credentials(connect_reply_));
    perf::client::tunnel_opaque();
    browser_.send_without_delay();
    std::make_shared<opaque_tunnel_pumping>(hold_, services_, browser_, origin_, tx_)->pump(connect_reply_);
}

// ---- pumping ----

opaque_tunnel_pumping::opaque_tunnel_pumping(session_ptr hold, const session_services& services,
                                             browser_side& browser, origin_side& origin, transaction& tx)
    : hold_(std::move(hold)), services_(services), browser_(browser), origin_(origin), tx_(tx),
      timer_(*services.strand) {
    OSTRANY_SESSION_DEBUG(services_, "constructed");
}

opaque_tunnel_pumping::~opaque_tunnel_pumping() {
    for (auto& way : ways_)
        if (way.buffer) std::memset(way.buffer.get(), 0, way.dirty);
    try {
        give_back(true);
        give_back(false);
        tx_.flow().response = make_response(connect_reply_);
        steps::finish_transaction(hold_);
    } catch (const std::exception&) {
    }
}

void opaque_tunnel_pumping::pump(const std::string& text) {
    std::lock_guard lock(mutex_);
    OSTRANY_SESSION_DEBUG(services_, "pumping opaque tunnel - reading from client and origin in parallel");
    connect_reply_ = text;
    browser_.conn().pump_reads(true);
    origin_.conn().pump_reads(true);
    progress();
    arm(last_progress_ + std::min(services_.limits.write_progress, idle_limit()));
    auto* browser_socket = browser_.conn().bare_socket();
    auto* origin_socket = origin_.conn().bare_socket();
    if (browser_socket == nullptr || origin_socket == nullptr || browser_.listener_tls()) {
        read_from_client();
        read_from_origin();
        return;
    }
    ways_[1].from = ways_[0].to = browser_socket;
    ways_[1].to = ways_[0].from = origin_socket;
    // Not zero-filled: its pages are touched only as far as reads fill them.
    for (auto& way : ways_) way.buffer.reset(new char[direct_size]);
    direct_wait_read(true);
    direct_wait_read(false);
}

void opaque_tunnel_pumping::read_from_client() {
    browser_.conn().async_read([self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
        self->handle_read_from_client(ec, n);
    });
}

void opaque_tunnel_pumping::read_from_origin() {
    origin_.conn().async_read([self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
        self->handle_read_from_origin(ec, n);
    });
}

void opaque_tunnel_pumping::handle_read_from_client(const boost::system::error_code& error, std::size_t n) {
    std::lock_guard lock(mutex_);
    OSTRANY_SESSION_DEBUG(services_, "read " + std::to_string(n) + " bytes from client");
    if (client_finished_) {
        OSTRANY_SESSION_DEBUG(services_, "client side of opaque transaction is already finished, so ignoring " +
                                             std::to_string(n) + " bytes read from client... ");
        return;
    }
    if (error) {
        client_read_ended(error);
        return;
    }
    // Written on from the browser connection's read buffer, and zeroed there once written: no copy.
    const std::string_view data = browser_.conn().lend_read(n);
    client_lender_ = browser_.shared_conn();
    progress();
    OSTRANY_SESSION_DEBUG(services_, "sending " + std::to_string(data.size()) + " bytes to origin ... ");
    origin_write_started_ = clock::now();
    origin_.conn().async_write(data, [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
        self->handle_write_to_origin(ec);
    });
}

void opaque_tunnel_pumping::handle_write_to_origin(const boost::system::error_code& error) {
    std::lock_guard lock(mutex_);
    origin_write_started_ = clock::time_point::max();
    give_back(true);
    if (client_finished_) {
        OSTRANY_SESSION_DEBUG(services_, "client side of opaque transaction is already finished, so ignoring");
        return;
    }
    if (error) {
        OSTRANY_SESSION_DEBUG(services_,
                              "we could not write data to the origin, origin might be gone, error: " + error.message());
        client_finished_ = true;
        close_both("the origin connection failed");
        return;
    }
    progress();
    if (ending_secure_ || closing_) {
        client_finished_ = true;
        return;
    }
    read_from_client();
}

void opaque_tunnel_pumping::handle_read_from_origin(const boost::system::error_code& error, std::size_t n) {
    std::lock_guard lock(mutex_);
    if (!origin_answered_) {
        const auto now = flow_timings::now();
        tx_.flow().timings.ttfbo.end = now;
        tx_.flow().timings.ttfbc.end = now;
        origin_answered_ = true;
    }
    if (origin_finished_) {
        OSTRANY_SESSION_DEBUG(services_, "flow of bytes from origin was finished earlier, ignoring " +
                                             std::to_string(n) + " bytes read from origin");
        return;
    }
    OSTRANY_SESSION_DEBUG(services_, "read " + std::to_string(n) + " bytes from origin");
    if (error) {
        origin_read_ended(error);
        return;
    }
    const std::string_view data = origin_.conn().lend_read(n);
    origin_lender_ = origin_.shared_conn();
    progress();
    OSTRANY_SESSION_DEBUG(services_, "sending " + std::to_string(data.size()) + " bytes to client ... ");
    client_write_started_ = clock::now();
    browser_.conn().async_write(data, [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
        self->handle_write_to_client(ec);
    });
}

void opaque_tunnel_pumping::handle_write_to_client(const boost::system::error_code& error) {
    std::lock_guard lock(mutex_);
    client_write_started_ = clock::time_point::max();
    give_back(false);
    if (origin_finished_) {
        OSTRANY_SESSION_DEBUG(services_, "we are draining after transaction was already completed, exiting");
        return;
    }
    if (error) {
        origin_finished_ = true;
        OSTRANY_SESSION_DEBUG(services_,
                              "we could not write data to the client, client might be gone, error: " + error.message());
        close_both("the client connection failed");
        return;
    }
    progress();
    if (closing_) {
        origin_finished_ = true;
        return;
    }
    read_from_origin();
}

void opaque_tunnel_pumping::client_read_ended(const boost::system::error_code& error) {
    client_finished_ = true;
    if (clean_end(error) || closing_ || (ending_secure_ && error == boost::asio::error::operation_aborted)) {
        try {
            origin_.conn().shutdown();
        } catch (const std::exception&) {
        }
        progress();
        arm(last_progress_ + idle_limit());
    } else {
        close_both(("could not read from client, error: " + error.message()).c_str());
    }
}

void opaque_tunnel_pumping::origin_read_ended(const boost::system::error_code& error) {
    origin_finished_ = true;
    if (error == boost::asio::error::eof && !closing_) {
        if (browser_.listener_tls()) {
            end_secure_browser();
            return;
        }
        browser_.conn().shutdown_send();
        OSTRANY_SESSION_DEBUG(services_,
                              "origin has finished sending data to us, we will send no more bytes to client too");
        progress();
        arm(last_progress_ + idle_limit());
        return;
    }
    OSTRANY_SESSION_DEBUG(services_, "could not read from origin, error: " + error.message());
    close_both("the origin connection failed");
}

// ---- the direct moves ----

void opaque_tunnel_pumping::direct_move(bool up, std::size_t got) {
    auto& way = ways_[up];
    for (int piece = 0;; ++piece) {
        if (got == 0) {
            // A read that did not fill the buffer left the socket empty: the reactor's read tries once
            // more and then waits, with no receive of ours in between to find nothing.
            if (!way.full) {
                direct_wait_read(up);
                return;
            }
            if (piece >= direct_burst) {
                boost::asio::post(*services_.strand, [self = shared_from_this(), up] {
                    std::lock_guard lock(self->mutex_);
                    guarded([&] {
                        if (!self->finished(up) && !self->closing_) self->direct_move(up, 0);
                    });
                });
                return;
            }
            const ssize_t r = ::recv(way.from->native_handle(), way.buffer.get(), direct_size, MSG_DONTWAIT);
            if (r < 0 && would_block(errno)) {
                way.full = false;
                direct_wait_read(up);
                return;
            }
            const boost::system::error_code ec =
                r > 0 ? boost::system::error_code()
                      : (r == 0 ? boost::asio::error::eof
                                : boost::system::error_code(errno, boost::asio::error::get_system_category()));
            const auto n = r > 0 ? static_cast<std::size_t>(r) : 0;
            if (!direct_read_done(up, ec, n)) return;
            got = n;
        }
        if (!direct_send(up, got)) return;
        got = 0;
    }
}

void opaque_tunnel_pumping::direct_wait_read(bool up) {
    auto& way = ways_[up];
    way.from->async_read_some(boost::asio::buffer(way.buffer.get(), direct_size),
                              [self = shared_from_this(), up](const boost::system::error_code& ec, std::size_t n) {
                                  self->handle_direct_read(up, ec, n);
                              });
}

void opaque_tunnel_pumping::handle_direct_read(bool up, const boost::system::error_code& error, std::size_t n) {
    std::lock_guard lock(mutex_);
    guarded([&] {
        if (direct_read_done(up, error, n)) direct_move(up, n);
    });
}

bool opaque_tunnel_pumping::direct_read_done(bool up, const boost::system::error_code& error, std::size_t n) {
    if (!up && !origin_answered_) {
        const auto now = flow_timings::now();
        tx_.flow().timings.ttfbo.end = now;
        tx_.flow().timings.ttfbc.end = now;
        origin_answered_ = true;
    }
    if (finished(up)) return false;
    if (error) {
        if (up)
            client_read_ended(error);
        else
            origin_read_ended(error);
        return false;
    }
    OSTRANY_SESSION_DEBUG(services_, "read " + std::to_string(n) + " bytes from " + (up ? "client" : "origin"));
    auto& way = ways_[up];
    if (up)
        browser_.conn().count_moved(n, 0);
    else
        origin_.conn().count_moved(n, 0);
    way.full = n == direct_size;
    way.dirty = std::max(way.dirty, n);
    progress();
    return true;
}

bool opaque_tunnel_pumping::direct_send(bool up, std::size_t n) {
    OSTRANY_SESSION_DEBUG(services_, "sending " + std::to_string(n) + " bytes to " + (up ? "origin" : "client") + " ... ");
    auto& way = ways_[up];
    if (up)
        origin_.conn().count_moved(0, n);
    else
        browser_.conn().count_moved(0, n);
    const ssize_t w = ::send(way.to->native_handle(), way.buffer.get(), n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w == static_cast<ssize_t>(n)) {
        progress();
        return true;
    }
    if (w < 0 && !would_block(errno)) {
        handle_direct_written(up, boost::system::error_code(errno, boost::asio::error::get_system_category()));
        return false;
    }
    // The socket is full: the rest goes when it has room, and the write's progress is watched.
    const auto sent = w > 0 ? static_cast<std::size_t>(w) : 0;
    (up ? origin_write_started_ : client_write_started_) = clock::now();
    boost::asio::async_write(*way.to, boost::asio::buffer(way.buffer.get() + sent, n - sent),
                             [self = shared_from_this(), up](const boost::system::error_code& ec, std::size_t) {
                                 std::lock_guard lock(self->mutex_);
                                 guarded([&] { self->handle_direct_written(up, ec); });
                             });
    return false;
}

void opaque_tunnel_pumping::handle_direct_written(bool up, const boost::system::error_code& error) {
    (up ? origin_write_started_ : client_write_started_) = clock::time_point::max();
    if (finished(up)) return;
    if (error) {
        OSTRANY_SESSION_DEBUG(services_, std::string(up ? "we could not write data to the origin, origin might be gone"
                                                        : "we could not write data to the client, client might be gone") +
                                             ", error: " + error.message());
        finished(up) = true;
        close_both(up ? "the origin connection failed" : "the client connection failed");
        return;
    }
    progress();
    if (closing_) {
        finished(up) = true;
        return;
    }
    direct_move(up, 0);
}

void opaque_tunnel_pumping::give_back(bool up) {
    if (up) {
        if (auto lender = std::move(client_lender_)) lender->return_read();
    } else if (auto lender = std::move(origin_lender_)) {
        lender->return_read();
    }
}

void opaque_tunnel_pumping::close_both(const char* why) {
    if (closing_) return;
    closing_ = true;
    OSTRANY_SESSION_DEBUG(services_, std::string(why) + ", closing both connections");
    timer_.cancel();
    timer_expiry_ = clock::time_point::max();
    browser_.close();
    origin_.conn().close();
}

void opaque_tunnel_pumping::end_secure_browser() {
    OSTRANY_SESSION_DEBUG(services_, "origin has finished sending data to us, ending the tunnel with close_notify");
    ending_secure_ = true;
    timer_.cancel();
    timer_expiry_ = clock::time_point::max();
    // Ends the pending browser read; a write to the origin still pending completes first.
    if (auto stream = browser_.listener_tls()) {
        boost::system::error_code ignored;
        stream->next_layer().cancel(ignored);
    }
}

opaque_tunnel_pumping::clock::duration opaque_tunnel_pumping::idle_limit() const {
    return (client_finished_ || origin_finished_) ? services_.limits.tunnel_half_closed : services_.limits.tunnel_idle;
}

void opaque_tunnel_pumping::arm(clock::time_point at) {
    if (closing_ || ending_secure_ || at >= timer_expiry_) return;
    timer_expiry_ = at;
    timer_.expires_at(at);
    timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        if (ec) return;
        if (const auto self = weak.lock()) self->handle_timer(ec);
    });
}

void opaque_tunnel_pumping::handle_timer(const boost::system::error_code&) {
    std::lock_guard lock(mutex_);
    if (closing_ || ending_secure_) return;
    timer_expiry_ = clock::time_point::max();
    const auto now = clock::now();
    const auto write_limit = services_.limits.write_progress;
    auto deadline = last_progress_ + idle_limit();
    const char* why = "the tunnel was idle too long";
    for (const auto started : {client_write_started_, origin_write_started_}) {
        if (started != clock::time_point::max() && started + write_limit < deadline) {
            deadline = started + write_limit;
            why = "a write made no progress";
        }
    }
    if (now >= deadline) {
        close_both(why);
        return;
    }
    // A write that starts from now on cannot run out before now + write_limit.
    arm(std::min(deadline, now + write_limit));
}

}  // namespace network
