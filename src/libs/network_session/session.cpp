#include "libs/network_session/session.hpp"

#include <atomic>
#include <stdexcept>

#include <boost/asio/ssl/stream.hpp>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <spdlog/spdlog.h>

#include "include.core/records/proxy_error.hpp"
#include "include.core/utility/ip/text.hpp"
#include "include.core/utility/log/rate_limit.hpp"
#include "libs.core/br/filter.hpp"
#include "libs/history/collector.hpp"
#include "libs/network_client/conn.hpp"
#include "libs/network_origin/connector.hpp"
#include "libs/network_server/limiter.hpp"
#include "libs/network_session/limits.hpp"
#include "libs/network_session/processor.hpp"
#include "libs/network_session/steps.hpp"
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

}  // namespace

namespace {
// The settings of the bundle: the factory's shared copy, or a copy of its own for a bundle put
// together by hand.
std::shared_ptr<const listener_config> settings_of(const services1& s) {
    return s.shared_settings ? s.shared_settings : std::make_shared<const listener_config>(s.settings);
}

template <typename Service>
const Service& required(const Service& service, const char* name) {
    if (!service) throw std::invalid_argument(std::string("the session's service bundle has no ") + name);
    return service;
}
}  // namespace

session_services::session_services(std::uint64_t session_id, std::shared_ptr<boost::asio::io_context> ios,
                                   std::shared_ptr<strand_type> s, const services1& bundle)
    : id(session_id),
      io_context(std::move(ios)),
      strand(required(s, "strand")),
      settings(settings_of(bundle)),
      responder(required(bundle.responder, "responder")),
      filter(required(bundle.filter, "filter")),
      history(required(bundle.history, "history")),
      resolver(bundle.resolver),
      lookups(bundle.lookups),
      workers(required(bundle.workers, "workers")),
      service_workers(bundle.service_workers ? bundle.service_workers : bundle.workers),
      limiter(required(bundle.limiter, "limiter")),
      throttler(required(bundle.throttler, "throttler")),
      verifier(bundle.authenticator),
      ca(bundle.ca),
      connector(bundle.connector) {
    if (settings->debugging.flags != 0) {
        if (settings->temp_dir.empty()) throw OSTRANY_PROXY_ERROR("tempdir is null");
        debugger = std::make_shared<network::debugger>(id, settings->temp_dir, settings->debugging);
        debugger->write_on(workers);
    }
}

session::session(std::shared_ptr<boost::asio::io_context> ios, std::shared_ptr<strand_type> s, const services1& bundle)
    : services_(++last_session_id, std::move(ios), std::move(s), bundle),
      browser_(services_),
      origin_(services_),
      tx_(services_) {
    perf::sessions::created();
    OSTRANY_SESSION_DEBUG(services_, "session " + std::to_string(id()) + " constructed");
}

session::~session() {
    // A transaction cut short by a failure no end state saw is still recorded, once.
    if (tx_.flow().request) {
        try {
            finish_flow_counters(browser_, origin_, tx_);
            services_.history->add(id(), tx_.flow());
        } catch (const std::exception& e) {
            lost_flow(id(), text_of(e));
        } catch (...) {
            lost_flow(id(), "<not specified>");
        }
    }
    // A kept origin connection may have a read pending, which would keep it open.
    origin_.drop();
    OSTRANY_SESSION_DEBUG(services_, "session " + std::to_string(id()) + " destroyed");
    perf::sessions::destroyed();
}

plain_session1::plain_session1(std::shared_ptr<boost::asio::io_context> ios, std::shared_ptr<strand_type> strand,
                               const services1& s)
    : session(std::make_shared<network::session>(std::move(ios), std::move(strand), s)) {}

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
    accepted_peer peer;
    peer.user_ip = utility::ip::text_of(addresses.remote.address());
    peer.proxy_ip = proxy_address(*socket, addresses);
    peer.remote = addresses.remote;
    peer.no_delay = addresses.no_delay;
    peer.acceptee = std::move(socket);
    steps::accept(session, std::move(peer));
}

secure_session1::secure_session1(std::shared_ptr<boost::asio::io_context> ios, std::shared_ptr<strand_type> strand,
                                 const services1& s)
    : session(std::make_shared<network::session>(std::move(ios), std::move(strand), s)) {}

bool secure_session1::client_certificate_required() const {
    const auto& services = session->services();
    if (services.settings->auth != auth_mode::auth_certs) return false;
    const auto g = services.filter->current();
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
    no_delay = addresses.no_delay;
    tls_stream = stream;
    accepted_peer layer;
    layer.sacceptee = stream;
    layer.no_delay = no_delay;
    session->browser().accepted(layer);
    certificate_required = client_certificate_required();
    if (certificate_required)
        stream->set_verify_mode(boost::asio::ssl::verify_peer | boost::asio::ssl::verify_fail_if_no_peer_cert);
    else
        stream->set_verify_mode(boost::asio::ssl::verify_none);
    session->browser().arm_timeout(session->services().limits.client_handshake);
    stream->async_handshake(boost::asio::ssl::stream_base::server,
                            [self = shared_from_this()](const boost::system::error_code& error) {
                                self->handle_handshake(error);
                            });
}

std::shared_ptr<X509> secure_session1::peer_certificate() const {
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
    session->browser().cancel_timeout();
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
        peer.no_delay = no_delay;
        if (certificate_required) {
            const auto cert = peer_certificate();
            peer.client_name = client_certificate_name(cert.get(), session->services().settings->client_ca.common_name);
        }
        steps::accept(session, std::move(peer));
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
