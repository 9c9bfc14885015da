#include <boost/asio/steady_timer.hpp>

#include "libs/history/collector.hpp"
#include "libs/network_client/conn.hpp"
#include "libs/network_origin/connector.hpp"
#include "libs/network_session/idle_origin.hpp"
#include "libs/network_session/limits.hpp"
#include "libs/network_session/processor.hpp"
#include "libs/network_session/states.hpp"

namespace network {

namespace {

bool is_close(const std::string* value) { return value && http::detail::iequals(*value, "close"); }

void clear_and_drop(network::session& s) {
    release_generation(s);
    s.flow = network::flow();
    s.client.reset();
    drop_origin(s);
}

// Holds the browser connection after the last reply until the browser has seen all of it: shut
// down sending, read and drop what still comes for a while, then close (TLS: close_notify).
class lingering_close : public std::enable_shared_from_this<lingering_close> {
public:
    lingering_close(std::shared_ptr<client::conn> conn, std::shared_ptr<tcp_socket> socket,
                    std::shared_ptr<tls_stream> stream, strand_type& strand)
        : conn_(std::move(conn)), socket_(std::move(socket)), stream_(std::move(stream)), timer_(strand) {}

    void start() {
        if (stream_) {
            arm(session_limits::close_notify);
            stream_->async_shutdown([self = shared_from_this()](const boost::system::error_code&) { self->close(); });
            return;
        }
        conn_->shutdown_send();
        arm(session_limits::linger);
        drain();
    }

private:
    void arm(std::chrono::steady_clock::duration limit) {
        timer_.expires_after(limit);
        timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (!ec) self->close();
        });
    }

    void drain() {
        conn_->async_read([self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
            if (ec) {
                self->close();
                return;
            }
            std::string discarded;
            try {
                self->conn_->take_read(discarded, n);
            } catch (const std::exception&) {
                self->close();
                return;
            }
            self->drained_ += n;
            if (self->drained_ >= session_limits::linger_bytes) {
                self->close();
                return;
            }
            self->drain();
        });
    }

    void close() {
        timer_.cancel();
        boost::system::error_code ignored;
        if (socket_) socket_->close(ignored);
        if (stream_) stream_->next_layer().close(ignored);
    }

    std::shared_ptr<client::conn> conn_;
    std::shared_ptr<tcp_socket> socket_;
    std::shared_ptr<tls_stream> stream_;
    boost::asio::steady_timer timer_;
    std::size_t drained_ = 0;
};

}  // namespace

void finish_flow_counters(network::session& s) {
    s.flow.timings.flow.end = flow_timings::now();
    if (s.client) {
        const auto [read, written] = s.client->counters();
        s.flow.meta.cread = read;
        s.flow.meta.cwritten = written;
    }
    if (s.origin) {
        const auto [read, written] = s.origin->counters();
        s.flow.meta.oread = read;
        s.flow.meta.owritten = written;
    }
}

void record_history(const std::shared_ptr<network::session>& s) {
    if (!s) throw OSTRANY_PROXY_ERROR("session is null");
    // The transaction is over: no filter step of it is left.
    release_generation(*s);
    if (s->history) s->history->add(s->id, s->flow);
}

bool client_asked_to_close(const std::shared_ptr<br::request>& request) {
    if (!request) return true;
    return is_close(request->headers.find(request->style == br::origin_style ? "Connection" : "Proxy-Connection"));
}

bool origin_asked_to_close(const br::response& response) { return is_close(response.headers.find("Connection")); }

network::flow make_next_flow(std::uint64_t id, const network::flow& current) {
    network::flow next;
    next.id = id;
    next.style = current.style;
    next.meta.user_ip = current.meta.user_ip;
    next.meta.user_name = current.meta.user_name;
    next.meta.auth_package = current.meta.auth_package;
    next.meta.origin_ip = current.meta.origin_ip;
    next.meta.proxy_ip = current.meta.proxy_ip;
    return next;
}

void close_client(const std::shared_ptr<network::session>& s) {
    s->cancel_timeout();
    if (!s->client) return;
    std::make_shared<lingering_close>(s->client, s->acceptee.lock(), s->sacceptee.lock(), *s->strand)->start();
}

void terminate_session(const std::shared_ptr<network::session>& s, const boost::system::error_code& error) {
    OSTRANY_SESSION_DEBUG(s, "terminate_session");
    std::make_shared<terminate_transaction>(s)->terminate_with_error(error);
}

void complete_transaction::complete_and_continue_if_possible() {
    auto& s = session_;
    OSTRANY_SESSION_DEBUG(s, "completing http transaction normally");
    finish_flow_counters(*s);
    record_history(s);
    const bool client_close = s->client_close_requested || client_asked_to_close(s->flow.request);
    const bool origin_close = !s->flow.response || origin_asked_to_close(*s->flow.response);
    if (client_close || origin_close) {
        OSTRANY_SESSION_DEBUG(s, client_close ? "client asked to close the connection"
                                              : "client prefers to keep the connection open");
        OSTRANY_SESSION_DEBUG(s, origin_close ? "origin or proxy itself asked to close the connection"
                                              : "origin or proxy itself prefers to keep the connection open");
        s->cancel_timeout();
        clear_and_drop(*s);
        return;
    }
    OSTRANY_SESSION_DEBUG(s, "both client and proxy/origin indicate the connection needs to remain open");
    s->flow = make_next_flow(++s->flow_counter, s->flow);
    if (s->client) s->client->reset_counters();
    if (s->origin) s->origin->reset_counters();
    if (s->flow.style == br::proxy_style)
        std::make_shared<waiting_for_proxy_request>(s)->start();
    else
        std::make_shared<waiting_for_origin_request>(s)->start();
}

void finish_transaction::finish_and_close() {
    auto& s = session_;
    OSTRANY_SESSION_DEBUG(s, "finishing the http transaction and closing connection");
    finish_flow_counters(*s);
    record_history(s);
    close_client(s);
    clear_and_drop(*s);
}

void terminate_transaction::terminate_with_error(const boost::system::error_code& error) {
    auto& s = session_;
    OSTRANY_SESSION_DEBUG(s, "terminating http connection with error: " + error.message());
    finish_flow_counters(*s);
    record_history(s);
    s->cancel_timeout();
    clear_and_drop(*s);
}

}  // namespace network
