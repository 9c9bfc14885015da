#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include <boost/asio/ip/v6_only.hpp>
#include <spdlog/spdlog.h>

#include "include.core/utility/ip/text.hpp"
#include "include.core/utility/json/place.hpp"
#include "libs/network_listener/listeners.hpp"
#include "libs/network_session/session.hpp"

namespace network {

bool is_exhaustion(const boost::system::error_code& ec) {
    if (ec.category() != boost::system::system_category() && ec.category() != boost::system::generic_category())
        return false;
    const int v = ec.value();
    return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM;
}

bool queue_empty(const boost::system::error_code& ec) {
    return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
}

void log_accept_exception(const char* kind, const std::exception& e) {
    const char* what = e.what();
    spdlog::error("{}::handle_accept - ignoring unexpected exception {}", kind, (what && *what) ? what : "<not specified>");
}

namespace {

// The I/O library's error goes on as it is; the line before it says which address and port, and why,
// in the system's words alone (the error's own text also names a source file of the library).
template <typename Step>
auto naming_the_endpoint(const char* doing, const std::string& address, const std::string& port, Step step) {
    try {
        return step();
    } catch (const boost::system::system_error& e) {
        utility::json::add_line(e, std::string("listener1::listener - cannot ") + doing + " address " + address +
                                       " and port " + port + ": " + e.code().message());
        throw;
    }
}

}  // namespace

tcp::endpoint listener1::endpoint_of(boost::asio::io_context& ios, const std::string& address, const std::string& port) {
    tcp::resolver resolver(ios);
    const auto results = naming_the_endpoint("resolve", address, port, [&] { return resolver.resolve(address, port); });
    if (results.empty())
        throw std::runtime_error("listener1::listener - can not resolve address " + address + " and port " + port);
    return results.begin()->endpoint();
}

listener1::listener1(std::shared_ptr<boost::asio::io_context> ios, const listener_config& settings,
                     const services& bundle)
    : pause_(*ios) {
    auto own = services1_factory::construct(settings, bundle);
    const auto endpoint = endpoint_of(*ios, settings.address, settings.port);
    auto acceptor = std::make_shared<tcp::acceptor>(*ios);
    acceptor->open(endpoint.protocol());
    // A restart binds again at once although connections of the previous run linger in TIME_WAIT.
    acceptor->set_option(tcp::acceptor::reuse_address(true));
    // An IPv6 listener takes IPv6 only; IPv4 clients reach the IPv4 listener.
    if (endpoint.protocol() == tcp::v6()) acceptor->set_option(boost::asio::ip::v6_only(true));
#ifdef __linux__
    {
        boost::system::error_code ec;
        acceptor->set_option(tcp::no_delay(true), ec);
        accepted_no_delay_ = !ec;
    }
#endif
    naming_the_endpoint("bind to", settings.address, settings.port, [&] { acceptor->bind(endpoint); });
    naming_the_endpoint("listen on", settings.address, settings.port,
                        [&] { acceptor->listen(boost::asio::socket_base::max_listen_connections); });
    // Accepts beside the outstanding one take only what is already queued and never wait.
    acceptor->non_blocking(true);
    if (!endpoint.address().is_unspecified()) proxy_ip_ = utility::ip::text_of(endpoint.address());
    ios_ = std::move(ios);
    settings_ = settings;
    if (settings_.single_thread) shared_strand_ = std::make_shared<strand_type>(ios_->get_executor());
    services_ = std::make_shared<const services1>(std::move(own));
    acceptor_ = std::move(acceptor);
}

listener1::~listener1() {
    std::lock_guard lock(mutex_);
    if (acceptor_) {
        boost::system::error_code ignored;
        acceptor_->close(ignored);
    }
    acceptor_.reset();
    services_.reset();
    settings_ = listener_config{};
    ios_.reset();
}

accepted_addresses listener1::addresses_of(const tcp::endpoint& peer) const {
    return {peer, proxy_ip_, accepted_no_delay_};
}

tcp::endpoint listener1::local_endpoint() {
    std::lock_guard lock(mutex_);
    return acceptor_->local_endpoint();
}

std::string listener1::url() {
    const auto at = local_endpoint();
    const auto address = at.address().is_v6() ? "[" + at.address().to_string() + "]" : at.address().to_string();
    std::lock_guard lock(mutex_);
    return std::string(settings_.type == 1 ? "https" : "http") + "://" + address + ":" + std::to_string(at.port());
}

void listener1::log_accept_failure(const char* kind, const boost::system::error_code& ec) {
    if (is_exhaustion(ec)) {
        if (!failures_began_) return;
        failures_began_ = false;
    }
    spdlog::error("{}::handle_accept - failed to accept a new connection, error {}, info {}", kind, ec.value(),
                  ec.message());
}

void listener1::note_accepted(const char* kind) {
    if (const long refused = reserve_.accepted(); refused >= 0)
        spdlog::info("{}::handle_accept - accepting new connections again, {} refused meanwhile", kind, refused);
}

}  // namespace network
