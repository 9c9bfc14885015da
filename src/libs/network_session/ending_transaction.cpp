#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>

#include "libs/history/collector.hpp"
#include "libs/network_client/conn.hpp"
#include "libs/network_origin/connector.hpp"
#include "libs/network_session/limits.hpp"
#include "libs/network_session/states.hpp"

namespace network {

namespace {

bool is_close(const std::string* value) { return value && http::detail::iequals(*value, "close"); }

// Nothing of the transaction stays, and the origin connection goes with it.
void clear_and_drop(origin_side& origin, transaction& tx) {
    tx.release_generation();
    tx.flow() = network::flow();
    origin.drop();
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
        // A connection that turned into TLS inside an intercepted tunnel holds its socket in that layer:
        // only the connection reaches it.
        if (conn_) conn_->close();
    }

    std::shared_ptr<client::conn> conn_;
    std::shared_ptr<tcp_socket> socket_;
    std::shared_ptr<tls_stream> stream_;
    boost::asio::steady_timer timer_;
    std::size_t drained_ = 0;
};

// The browser sees the whole of the last answer before the connection closes.
void close_lingering(const session_services& services, browser_side& browser) {
    browser.cancel_timeout();
    std::make_shared<lingering_close>(browser.shared_conn(), browser.accepted_socket(), browser.listener_tls(),
                                      *services.strand)
        ->start();
}

}  // namespace

void record_history(transaction& tx) {
    // The transaction is over: no filter step of it is left.
    tx.release_generation();
    tx.services().history->add(tx.services().id, tx.flow());
}

bool client_asked_to_close(const std::shared_ptr<br::request>& request) {
    if (!request) return true;
    return is_close(request->headers.find(request->style == br::origin_style ? "Connection" : "Proxy-Connection"));
}

bool origin_asked_to_close(const br::response& response) { return is_close(response.headers.find("Connection")); }

void complete_transaction::complete_and_continue_if_possible() {
    OSTRANY_SESSION_DEBUG(tx_, "completing http transaction normally");
    finish_flow_counters(browser_, origin_, tx_);
    record_history(tx_);
    const auto& flow = tx_.flow();
    const bool client_close = browser_.close_requested || client_asked_to_close(flow.request);
    const bool origin_close = !flow.response || origin_asked_to_close(*flow.response);
    if (client_close || origin_close) {
        OSTRANY_SESSION_DEBUG(tx_, client_close ? "client asked to close the connection"
                                                : "client prefers to keep the connection open");
        OSTRANY_SESSION_DEBUG(tx_, origin_close ? "origin or proxy itself asked to close the connection"
                                                : "origin or proxy itself prefers to keep the connection open");
        browser_.cancel_timeout();
        browser_.close();
        clear_and_drop(origin_, tx_);
        return;
    }
    OSTRANY_SESSION_DEBUG(tx_, "both client and proxy/origin indicate the connection needs to remain open");
    tx_.next();
    browser_.conn().reset_counters();
    if (origin_.connected()) origin_.conn().reset_counters();
    if (tx_.flow().style == br::proxy_style)
        steps::wait_for_proxy_request(hold_);
    else
        steps::wait_for_origin_request(hold_);
}

void finish_transaction::finish_and_close() {
    OSTRANY_SESSION_DEBUG(services_, "finishing the http transaction and closing connection");
    finish_flow_counters(browser_, origin_, tx_);
    record_history(tx_);
    // The lingering close holds the browser connection until it is done with it.
    close_lingering(services_, browser_);
    clear_and_drop(origin_, tx_);
}

void terminate_transaction::terminate_with_error(const boost::system::error_code& error) {
    OSTRANY_SESSION_DEBUG(tx_, "terminating http connection with error: " + error.message());
    finish_flow_counters(browser_, origin_, tx_);
    record_history(tx_);
    browser_.cancel_timeout();
    browser_.close();
    clear_and_drop(origin_, tx_);
}

}  // namespace network
