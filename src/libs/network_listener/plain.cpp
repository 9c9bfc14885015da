#include <boost/asio/post.hpp>
#include <spdlog/spdlog.h>

#include "libs/network_client/counting.hpp"
#include "libs/network_listener/listeners.hpp"
#include "libs/network_session/session.hpp"

namespace network {

plain_listener::plain_listener(std::shared_ptr<boost::asio::io_context> ios, const listener_config& settings,
                               const services& bundle)
    : listener1(std::move(ios), settings, bundle) {}

std::shared_ptr<plain_listener::next> plain_listener::make_next() {
    return std::make_shared<next>(ios_, connection_strand());
}

void plain_listener::accept(std::shared_ptr<next> spare) {
    // The server joins its threads before it destroys a listener, so `this` outlives the handler.
    acceptor_->async_wait(tcp::acceptor::wait_read, [this, spare = std::move(spare)](const boost::system::error_code& ec) {
        handle_ready(ec, spare);
    });
}

void plain_listener::take(const boost::system::error_code& ec, const std::shared_ptr<next>& n) {
    if (ec) {
        counting::accepted_plain(false);
        log_accept_failure("plain_listener", ec);
    } else {
        counting::accepted_plain(true);
        boost::asio::post(*ios_, [this, n] { postpone_creating_plain_session(n); });
    }
}

void plain_listener::handle_ready(const boost::system::error_code& ec, std::shared_ptr<next> spare) {
    // Connections already queued are taken now, not one per turn of the I/O loop.
    take_queued(*this, "plain_listener", ec, std::move(spare));
}

void plain_listener::postpone_creating_plain_session(std::shared_ptr<next> n) {
    try {
        static const services1 stopped;  // what a session made after the listener stopped gets
        std::shared_ptr<const services1> bundle;
        {
            std::lock_guard lock(mutex_);
            bundle = services_;
        }
        auto session = make_plain_session(n->ios, n->strand, bundle ? *bundle : stopped);
        session->start(std::shared_ptr<tcp::socket>(n, &n->own), addresses_of(n->peer));
    } catch (const std::exception& e) {
        counting::creation_posted(e);
        const char* what = e.what();
        spdlog::error("plain_listener::postpone_creating_plain_session - ignoring unexpected exception {}",
                      (what && *what) ? what : "<not specified>");
        boost::system::error_code ignored;
        n->own.close(ignored);
    }
}

}  // namespace network
