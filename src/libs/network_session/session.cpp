#include "libs/network_session/session.hpp"

#include <atomic>
#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <spdlog/spdlog.h>

#include "include.core/records/flow.hpp"
#include "libs.core/br/filter.hpp"
#include "libs.core/br/policies.hpp"
#include "libs.core/protocol/factory.hpp"
#include "libs/history/collector.hpp"
#include "libs/network_client/conn.hpp"

namespace network {

const char* const fixed_reply =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 33\r\n"
    "Connection: close\r\n"
    "\r\n"
    "The proxy does not forward yet.\r\n";

namespace {

using tcp = boost::asio::ip::tcp;
using tls_stream = boost::asio::ssl::stream<tcp::socket>;

constexpr auto handshake_limit = std::chrono::seconds(15);
constexpr auto head_limit = std::chrono::seconds(60);
constexpr auto linger_limit = std::chrono::seconds(2);
constexpr std::size_t head_max = 64 * 1024;

std::atomic<std::int32_t> last_session_id{0};

const char* text_of(const std::exception& e) {
    const char* w = e.what();
    return (w && *w) ? w : "<not specified>";
}

}  // namespace

class reply_session : public std::enable_shared_from_this<reply_session> {
public:
    reply_session(std::shared_ptr<boost::asio::io_context> ios, std::shared_ptr<strand_type> strand, services1 s)
        : ios_(std::move(ios)), strand_(std::move(strand)), services_(std::move(s)), timer_(*strand_),
          id_(++last_session_id) {}

    void start_plain(std::shared_ptr<tcp::socket> socket) {
        note_endpoints(*socket);
        socket_ = socket;
        conn_ = client::conn_factory::construct_plain(std::move(socket));
        read_head();
    }

    void start_secure(std::shared_ptr<tls_stream> stream, bool require_certificate) {
        note_endpoints(stream->next_layer());
        stream_ = stream;
        if (require_certificate)
            stream->set_verify_mode(boost::asio::ssl::verify_peer | boost::asio::ssl::verify_fail_if_no_peer_cert);
        arm(handshake_limit);
        stream->async_handshake(boost::asio::ssl::stream_base::server,
                                [self = shared_from_this()](const boost::system::error_code& ec) {
                                    self->guard("handle_handshake", [&] { self->handle_handshake(ec); });
                                });
    }

    const services1& services() const { return services_; }

private:
    template <typename F>
    void guard(const char* operation, F&& f) noexcept {
        try {
            f();
        } catch (const std::exception& e) {
            spdlog::error("network::session::{} - ignoring unexpected exception {}", operation, text_of(e));
            close();
        }
    }

    void note_endpoints(tcp::socket& socket) {
        const auto remote = socket.remote_endpoint();
        flow_.meta.user_ip = remote.address().to_string();
        boost::system::error_code ec;
        const auto local = socket.local_endpoint(ec);
        if (!ec) flow_.meta.proxy_ip = local.address().to_string();
        flow_.id = 1;
        flow_.style = br::proxy_style;
        flow_.timings.ttfbc.start = network::flow_timings::now();
    }

    tcp::socket& lowest() { return socket_ ? *socket_ : stream_->next_layer(); }

    void close() {
        timer_.cancel();
        boost::system::error_code ignored;
        if (socket_ || stream_) lowest().close(ignored);
    }

    // Closes the connection when `limit` passes before the next step disarms the timer.
    void arm(std::chrono::steady_clock::duration limit) {
        timer_.expires_after(limit);
        timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec) return;
            boost::system::error_code ignored;
            self->lowest().close(ignored);
        });
    }

    void handle_handshake(const boost::system::error_code& ec) {
        timer_.cancel();
        if (ec) {
            close();
            return;
        }
        conn_ = client::conn_factory::construct_secure(stream_);
        read_head();
    }

    void read_head() {
        arm(head_limit);
        conn_->async_read([self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
            self->guard("handle_read", [&] { self->handle_read(ec, n); });
        });
    }

    void handle_read(const boost::system::error_code& ec, std::size_t n) {
        if (n > 0) conn_->take_read(head_, n);
        if (flow_.timings.ttfbc.end == 0 && n > 0) flow_.timings.ttfbc.end = network::flow_timings::now();
        const bool complete = head_.find("\r\n\r\n") != std::string::npos;
        if (!complete && !ec && head_.size() < head_max) {
            read_head();
            return;
        }
        timer_.cancel();
        if (!complete && ec) {
            close();  // the browser left before it finished a head: no transaction
            return;
        }
        flow_.timings.parse.start = network::flow_timings::now();
        flow_.request = std::make_shared<br::request>();
        try {
            http::factory::construct_request(br::proxy_style, head_, flow_.request);
        } catch (const std::exception&) {
            // An unreadable head gets the same reply; the record keeps what was read of it.
        }
        flow_.timings.parse.end = network::flow_timings::now();
        reply_ = fixed_reply;
        conn_->async_write(reply_, [self = shared_from_this()](const boost::system::error_code& wec, std::size_t) {
            self->guard("handle_written", [&] { self->handle_written(wec); });
        });
    }

    void handle_written(const boost::system::error_code& ec) {
        auto response = std::make_shared<br::response>();
        http::factory::construct_response(reply_, response);
        response->made_by_proxy = true;
        flow_.response = response;
        const auto [read, written] = conn_->counters();
        flow_.meta.cread = read;
        flow_.meta.cwritten = written;
        flow_.timings.flow.end = network::flow_timings::now();
        if (services_.history) services_.history->add(id_, flow_);
        if (ec) {
            close();
            return;
        }
        finish();
    }

    // Lingering close: the browser sees the whole reply before the connection goes.
    void finish() {
        if (stream_) {
            arm(std::chrono::seconds(5));
            stream_->async_shutdown([self = shared_from_this()](const boost::system::error_code&) { self->close(); });
            return;
        }
        conn_->shutdown_send();
        arm(linger_limit);
        drain();
    }

    void drain() {
        conn_->async_read([self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
            self->guard("handle_drain", [&] {
                if (ec) {
                    self->close();
                    return;
                }
                std::string discarded;
                if (n > 0) self->conn_->take_read(discarded, n);
                self->drain();
            });
        });
    }

    std::shared_ptr<boost::asio::io_context> ios_;
    std::shared_ptr<strand_type> strand_;
    services1 services_;
    boost::asio::steady_timer timer_;
    std::int32_t id_;
    std::shared_ptr<tcp::socket> socket_;
    std::shared_ptr<tls_stream> stream_;
    std::shared_ptr<client::conn> conn_;
    network::flow flow_;
    std::string head_;
    std::string reply_;
};

plain_session1::plain_session1(std::shared_ptr<boost::asio::io_context> ios, std::shared_ptr<strand_type> strand,
                               services1 s)
    : session_(std::make_shared<reply_session>(std::move(ios), std::move(strand), std::move(s))) {}

void plain_session1::start(std::shared_ptr<boost::asio::ip::tcp::socket> socket) {
    session_->start_plain(std::move(socket));
}

secure_session1::secure_session1(std::shared_ptr<boost::asio::io_context> ios, std::shared_ptr<strand_type> strand,
                                 services1 s)
    : session_(std::make_shared<reply_session>(std::move(ios), std::move(strand), std::move(s))) {}

bool secure_session1::client_certificate_required() const {
    const auto& s = session_->services();
    if (s.settings.auth != auth_mode::auth_certs) return false;
    // Until policies are chosen by address, the client's policy is the default one.
    if (!s.filter) return true;
    const auto policies = s.filter->policies();
    if (!policies) return true;
    return !policies->default_policy().skip_auth;
}

void secure_session1::start(std::shared_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> stream) {
    const bool require = client_certificate_required();
    session_->start_secure(std::move(stream), require);
}

std::shared_ptr<plain_session1> make_plain_session(std::shared_ptr<boost::asio::io_context> ios,
                                                   std::shared_ptr<strand_type> strand, services1 s) {
    return std::make_shared<plain_session1>(std::move(ios), std::move(strand), std::move(s));
}

std::shared_ptr<secure_session1> make_secure_session(std::shared_ptr<boost::asio::io_context> ios,
                                                     std::shared_ptr<strand_type> strand, services1 s) {
    return std::make_shared<secure_session1>(std::move(ios), std::move(strand), std::move(s));
}

}  // namespace network
