// Parallel connects to the addresses of one origin: the first success wins, the losers are closed at
// once, and a failure is reported only when every connect of the batch has failed.
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <spdlog/spdlog.h>

#include "include.core/records/proxy_error.hpp"
#include "include.core/utility/ip/text.hpp"
#include "include.core/utility/log/rate_limit.hpp"
#include "libs/network_session/road.hpp"
#include "platform/sockets.hpp"

namespace network {

async_connector::async_connector(session_ptr hold, const session_services& services)
    : hold_(std::move(hold)), services_(services), timer_(*services.strand) {
    OSTRANY_SESSION_DEBUG(services_, "constructed");
}

void async_connector::async_connect(connect_info info, connect_callback callback) {
    std::lock_guard lock(mutex_);
    if (info.endpoints.empty() || info.sockets.empty()) throw OSTRANY_PROXY_ERROR("info is empty");
    pending_endpoints_ = std::move(info.endpoints);
    pending_sockets_ = std::move(info.sockets);
    // Connects that ended inside their call (loopback, mostly) have their results on the way already:
    // no time limit can change them.
    bool all_ended = true;
    for (std::size_t i = 0; i < pending_endpoints_.size(); ++i) {
        const auto& endpoint = pending_endpoints_[i];
        const auto socket = pending_sockets_[i];
        OSTRANY_SESSION_DEBUG(services_, "parallel connecting to " + endpoint.address().to_string());
        auto handler = [self = shared_from_this(), socket, callback](const boost::system::error_code& ec) {
            self->handle_connect_safe(ec, socket, callback);
        };
        if (!socket->is_open()) {
            // Non-blocking from the start: Asio needs no ioctl before the connect.
            const auto ec = platform::open_nonblocking(*socket, endpoint.protocol());
            if (ec) {
                boost::asio::post(socket->get_executor(), [handler, ec] { handler(ec); });
                continue;
            }
        }
        if (!platform::async_connect_nonblocking(socket, endpoint, std::move(handler))) all_ended = false;
    }
    if (!all_ended && info.time_limit > std::chrono::steady_clock::duration::zero()) {
        timer_.expires_after(info.time_limit);
        timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            try {
                self->handle_time_limit(ec);
            } catch (const std::exception& e) {
                static utility::log::rate_limit limit;
                if (std::uint64_t held = 0; limit.admit(held))
                    spdlog::error("async_connector::handle_time_limit - ignoring unexpected exception {}{}", e.what(),
                                  utility::log::suppressed_note(held));
            }
        });
    }
}

bool async_connector::take_pending(const std::shared_ptr<tcp_socket>& socket, pending& out) {
    for (std::size_t i = 0; i < pending_sockets_.size(); ++i) {
        if (pending_sockets_[i] != socket) continue;
        out.socket = pending_sockets_[i];
        out.endpoint = pending_endpoints_[i];
        pending_sockets_.erase(pending_sockets_.begin() + static_cast<std::ptrdiff_t>(i));
        pending_endpoints_.erase(pending_endpoints_.begin() + static_cast<std::ptrdiff_t>(i));
        return true;
    }
    return false;
}

void async_connector::close_pending() {
    // Their completions still come, with "operation aborted", and find the connector fired.
    for (const auto& socket : pending_sockets_) {
        boost::system::error_code ignored;
        socket->close(ignored);
    }
}

void async_connector::handle_time_limit(const boost::system::error_code& error) {
    if (error) return;
    std::lock_guard lock(mutex_);
    if (fired_) return;
    OSTRANY_SESSION_DEBUG(services_, "connect time limit reached, " + std::to_string(pending_sockets_.size()) +
                                        " connections still pending are closed");
    timed_out_ = true;
    close_pending();
}

void async_connector::handle_connect_safe(boost::system::error_code error, const std::shared_ptr<tcp_socket>& socket,
                                          const connect_callback& callback) {
    try {
        std::unique_lock lock(mutex_);
        pending p;
        if (!take_pending(socket, p)) return;
        const bool last = pending_sockets_.empty();
        const auto address = utility::ip::text_of(p.endpoint.address());
        // A connect cut short by the time limit failed by timing out; so did one that completed just
        // as the limit closed its socket.
        if (timed_out_ && (error == boost::asio::error::operation_aborted || (!error && !socket->is_open())))
            error = boost::asio::error::timed_out;
        if (fired_) {
            OSTRANY_SESSION_DEBUG(services_, std::string("already fired the callback, so ignoring '") +
                                                (last ? "last" : "!last") + "' '" + (error ? "failed" : "successful") +
                                                "' connection completed notification to " + address);
            return;
        }
        if (error && !last) {
            OSTRANY_SESSION_DEBUG(services_, "ignoring !last failed connection to " + address + ", " +
                                                std::to_string(pending_sockets_.size()) + " more notifications coming");
            return;
        }
        fired_ = true;
        timer_.cancel();
        if (error) {
            OSTRANY_SESSION_DEBUG(services_,
                                  "failed to connect to " + address + ", no more pending sockets left, firing the callback");
            lock.unlock();
            callback(error, nullptr);
            return;
        }
        OSTRANY_SESSION_DEBUG(services_, "successfully connected to " + address + ", firing the callback");
        winner_ = p.endpoint;
        close_pending();
        lock.unlock();
        callback(error, socket);
    } catch (const std::exception& e) {
        const char* what = e.what();
        static utility::log::rate_limit limit;
        if (std::uint64_t held = 0; limit.admit(held))
            spdlog::error("async_connector::handle_connect_safe - panic! unexpected exception ({}){}",
                          (what && *what) ? what : "no info provided", utility::log::suppressed_note(held));
    }
}

}  // namespace network
