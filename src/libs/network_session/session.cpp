#include "libs/network_session/session.hpp"

#include <atomic>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <spdlog/spdlog.h>

#include "include.core/utility/ip/text.hpp"
#include "include.core/utility/log/rate_limit.hpp"
#include "libs.core/br/filter.hpp"
#include "libs/history/collector.hpp"
#include "libs/network_client/conn.hpp"
#include "libs/network_origin/connector.hpp"
#include "libs/network_server/limiter.hpp"
#include "libs/network_session/idle_origin.hpp"
#include "libs/network_session/limits.hpp"
#include "libs/network_session/processor.hpp"
#include "libs/network_session/states.hpp"
#include "libs/perf/counters.hpp"

namespace network {

namespace {

// 64 bits: at a million sessions a second the count lasts half a million years, so ids never wrap.
std::atomic<std::uint64_t> last_session_id{0};

const char* text_of(const std::exception& e) {
    const char* w = e.what();
    return (w && *w) ? w : "<not specified>";
}

// The destructor cannot pass a failure on: the access log line it could not write is logged and counted.
void lost_flow(std::uint64_t session, const char* why) noexcept {
    perf::sessions::flow_not_recorded();
    try {
        spdlog::error("session::~session - session {} lost its transaction's access log line: {}", session, why);
    } catch (...) {
    }
}

// The settings of a session no listener has configured yet.
const std::shared_ptr<const listener_config>& default_settings() {
    static const auto defaults = std::make_shared<const listener_config>();
    return defaults;
}

}  // namespace

session::session(std::shared_ptr<boost::asio::io_context> ios, std::shared_ptr<strand_type> s)
    : id(++last_session_id), settings(default_settings()), io_context(std::move(ios)), strand(std::move(s)),
      response_limit(*strand),
      request_limit(*strand),
      timeout_(*strand) {
    perf::sessions::created();
}

session::~session() {
    // A transaction cut short by a failure no end state saw is still recorded, once.
    if (flow.request && history) {
        try {
            finish_flow_counters(*this);
            history->add(id, flow);
        } catch (const std::exception& e) {
            lost_flow(id, text_of(e));
        } catch (...) {
            lost_flow(id, "<not specified>");
        }
    }
    // A kept origin connection may have a read pending, which would keep it open.
    drop_origin(*this);
    client.reset();
    if (limiter && admitted) limiter->release(client_ip);
    OSTRANY_SESSION_DEBUG(this, "session " + std::to_string(id) + " destroyed");
    perf::sessions::destroyed();
}

void session::set_services(const services1& s) {
    filter = s.filter;
    responder = s.responder;
    history = s.history;
    resolver = s.resolver;
    lookups = s.lookups;
    workers = s.workers;
    service_workers = s.service_workers;
    limiter = s.limiter;
    throttler = s.throttler;
    verifier = s.authenticator;
    // A bundle built without the factory has no shared copy: this session makes its own.
    settings = s.shared_settings ? s.shared_settings : std::make_shared<const listener_config>(s.settings);
    ca = s.ca;
    connector = s.connector;
    if (settings->debugging.flags != 0) {
        if (settings->temp_dir.empty()) throw OSTRANY_PROXY_ERROR("tempdir is null");
        debugger = std::make_shared<network::debugger>(id, settings->temp_dir, settings->debugging);
        debugger->write_on(workers);
    }
    OSTRANY_SESSION_DEBUG(this, "session " + std::to_string(id) + " constructed");
}

void session::arm_timeout(std::chrono::steady_clock::duration limit, std::weak_ptr<session> self) {
    if (timeout_action_set_) {
        timeout_.arm(limit);
        return;
    }
    timeout_action_set_ = true;
    timeout_.arm(limit, [self = std::move(self)] {
        const auto s = self.lock();
        if (!s) return;
        OSTRANY_SESSION_DEBUG(s, "time limit reached, closing the client connection");
        s->timed_out = true;
        s->close_client_socket();
    });
}

void session::cancel_timeout() { timeout_.clear(); }

std::shared_ptr<tcp_socket> session::browser_socket() const {
    if (auto socket = acceptee.lock()) return socket;
    if (auto stream = sacceptee.lock()) return std::shared_ptr<tcp_socket>(stream, &stream->next_layer());
    return nullptr;
}

void session::send_without_delay() const {
    // Once per connection: the option stays on the socket, and every answer asks for it.
    if (no_delay_set_) return;
    boost::system::error_code ec;
    if (auto socket = browser_socket()) {
        socket->set_option(boost::asio::ip::tcp::no_delay(true), ec);
        no_delay_set_ = !ec;
    }
}

void session::close_client_socket() {
    boost::system::error_code ignored;
    if (auto socket = browser_socket()) socket->close(ignored);
    // A plain connection that turned into TLS inside a tunnel has moved its socket into that layer.
    if (client) client->close();
}

void arm_timeout(const std::shared_ptr<session>& s, std::chrono::steady_clock::duration limit) {
    s->arm_timeout(limit, s);
}

plain_session1::plain_session1(std::shared_ptr<boost::asio::io_context> ios, std::shared_ptr<strand_type> strand,
                               const services1& s)
    : session(std::make_shared<network::session>(std::move(ios), std::move(strand))) {
    session->set_services(s);
}

void plain_session1::start(std::shared_ptr<tcp_socket> socket) {
    accepted_addresses addresses;
    addresses.remote = socket->remote_endpoint();
    start(std::move(socket), addresses);
}

namespace {
// The listener's own address text, or the address the connection reached when it listens on every one.
std::string proxy_address(const tcp_socket& socket, const accepted_addresses& addresses) {
    if (!addresses.proxy_ip.empty()) return addresses.proxy_ip;
    boost::system::error_code ec;
    const auto local = socket.local_endpoint(ec);
    return ec ? std::string() : utility::ip::text_of(local.address());
}
}  // namespace

void plain_session1::start(std::shared_ptr<tcp_socket> socket, const accepted_addresses& addresses) {
    auto state = std::make_shared<accepted_connection>(session);
    accepted_peer peer;
    peer.user_ip = utility::ip::text_of(addresses.remote.address());
    peer.proxy_ip = proxy_address(*socket, addresses);
    peer.remote = addresses.remote;
    peer.acceptee = std::move(socket);
    state->process(std::move(peer));
}

secure_session1::secure_session1(std::shared_ptr<boost::asio::io_context> ios, std::shared_ptr<strand_type> strand,
                                 const services1& s)
    : session(std::make_shared<network::session>(std::move(ios), std::move(strand))) {
    session->set_services(s);
}

bool secure_session1::client_certificate_required() const {
    if (!session) throw OSTRANY_PROXY_ERROR("session is null");
    if (session->settings->auth != auth_mode::auth_certs || !session->filter) return false;
    const auto g = session->filter->current();
    if (!g || !g->policies) return false;
    // No user name yet, so no directory group can match: the choice needs no look-up.
    const auto processor = select_policy(g, {client_ip, {}}, br::directory_use::none);
    return processor && !processor->skip_auth();
}

void secure_session1::start(std::shared_ptr<network::tls_stream> stream) {
    accepted_addresses addresses;
    addresses.remote = stream->next_layer().remote_endpoint();
    start(std::move(stream), addresses);
}

void secure_session1::start(std::shared_ptr<network::tls_stream> stream, const accepted_addresses& addresses) {
    client_ip = utility::ip::text_of(addresses.remote.address());
    proxy_ip = proxy_address(stream->next_layer(), addresses);
    remote = addresses.remote;
    tls_stream = stream;
    session->sacceptee = stream;
    certificate_required = client_certificate_required();
    if (certificate_required)
        stream->set_verify_mode(boost::asio::ssl::verify_peer | boost::asio::ssl::verify_fail_if_no_peer_cert);
    else
        stream->set_verify_mode(boost::asio::ssl::verify_none);
    arm_timeout(session, session->limits.client_handshake);
    stream->async_handshake(boost::asio::ssl::stream_base::server,
                            [self = shared_from_this()](const boost::system::error_code& error) {
                                self->handle_handshake(error);
                            });
}

std::shared_ptr<X509> secure_session1::peer_certificate() const {
    if (!tls_stream) throw OSTRANY_PROXY_ERROR("secure socket is empty");
    X509* cert = SSL_get1_peer_certificate(tls_stream->native_handle());
    return cert ? std::shared_ptr<X509>(cert, X509_free) : nullptr;
}

std::string client_certificate_name(X509* certificate, bool use_common_name) {
    if (!certificate) return {};
    const X509_NAME* subject = X509_get_subject_name(certificate);
    if (!subject) return {};
    const int nid = use_common_name ? NID_commonName : NID_pkcs9_emailAddress;
    const int index = X509_NAME_get_index_by_NID(subject, nid, -1);
    if (index < 0) return {};
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    if (!data) return {};
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                       static_cast<std::size_t>(ASN1_STRING_length(data)));
}

void secure_session1::handle_handshake(const boost::system::error_code& error) {
    session->cancel_timeout();
    if (error) {
        perf::sessions::secure_handshake_failed();
        return;
    }
    try {
        accepted_peer peer;
        peer.user_ip = client_ip;
        peer.proxy_ip = proxy_ip;
        peer.sacceptee = tls_stream;
        peer.remote = remote;
        if (certificate_required) {
            const auto cert = peer_certificate();
            peer.client_name = client_certificate_name(cert.get(), session->settings->client_ca.common_name);
        }
        auto state = std::make_shared<accepted_connection>(session);
        state->process(std::move(peer));
    } catch (const std::exception& e) {
        static utility::log::rate_limit limit;
        if (std::uint64_t held = 0; limit.admit(held))
            spdlog::error("accepting_secure_connection::handle_handshake - ignoring unexpected exception {}{}", text_of(e),
                          utility::log::suppressed_note(held));
    }
}

std::shared_ptr<plain_session1> make_plain_session(std::shared_ptr<boost::asio::io_context> ios,
                                                   std::shared_ptr<strand_type> strand, const services1& s) {
    return std::make_shared<plain_session1>(std::move(ios), std::move(strand), s);
}

std::shared_ptr<secure_session1> make_secure_session(std::shared_ptr<boost::asio::io_context> ios,
                                                     std::shared_ptr<strand_type> strand, const services1& s) {
    return std::make_shared<secure_session1>(std::move(ios), std::move(strand), s);
}

}  // namespace network
