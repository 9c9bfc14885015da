#pragma once
// The two listener kinds; listener1.cpp holds the shared part, plain.cpp and secure.cpp the rest.
#include <chrono>
#include <mutex>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "libs/network_listener/listener.hpp"
#include "libs/network_listener/services1.hpp"
#include "libs/network_session/strand.hpp"
#include "platform/limits.hpp"
#include "platform/sockets.hpp"

namespace network {

using tcp = boost::asio::ip::tcp;
struct accepted_addresses;

// Resource exhaustion (EMFILE, ENFILE, ENOBUFS, ENOMEM): the accept is retried after a pause.
bool is_exhaustion(const boost::system::error_code& ec);

// Logs "<kind>::handle_accept - ignoring unexpected exception {}".
void log_accept_exception(const char* kind, const std::exception& e);

// How many connections waiting in the listen queue one wake-up of the listener takes in beside the first.
// Under load one turn of the I/O loop runs the handlers of every busy connection, so taking a single
// connection per turn would leave a burst of connects waiting seconds in the queue.
inline constexpr int accept_batch = 128;

// No connection is waiting in the listen queue.
bool queue_empty(const boost::system::error_code& ec);

class listener1 : public listener {
public:
    listener1(const listener1&) = delete;
    listener1& operator=(const listener1&) = delete;
    ~listener1() override;

    // The first result of resolving the address and port texts (any family, TCP).
    static tcp::endpoint endpoint_of(boost::asio::io_context& ios, const std::string& address,
                                     const std::string& port);

    // The bound endpoint (port 0 in the settings is given one by the system).
    tcp::endpoint local_endpoint();
    std::string url() override;

protected:
    listener1(std::shared_ptr<boost::asio::io_context> ios, const listener_config& settings, const services& bundle);

    // Arms the next wait for connections: at once, or after a pause when the system ran out of
    // descriptors or memory, so a full process does not spin on the acceptor. Called with the listener
    // lock held.
    template <typename Accept>
    void rearm(const boost::system::error_code& ec, const char* kind, Accept&& accept);

    // One wake-up of `self` (`ec`: how its wait ended): takes the connections queued (at most
    // accept_batch + 1, each accepted non-blocking with its peer's address) and arms the next wait,
    // keeping the connection object made for the attempt that found the queue empty as `spare`.
    template <typename Listener, typename Next>
    void take_queued(Listener& self, const char* kind, const boost::system::error_code& ec, std::shared_ptr<Next> spare);

    // The accepted connection's addresses as this listener knows them.
    accepted_addresses addresses_of(const tcp::endpoint& peer) const;

    std::mutex mutex_;
    listener_config settings_;
    // Shared with the sessions being made, so an accept copies no bundle.
    std::shared_ptr<const services1> services_;
    std::shared_ptr<boost::asio::io_context> ios_;
    std::shared_ptr<tcp::acceptor> acceptor_;
    boost::asio::steady_timer pause_;
    // Out of descriptors, a waiting caller is taken with the reserve and closed at once.
    platform::descriptor_reserve reserve_;
    // The failed accept being handled is the first since the listener last accepted.
    bool failures_began_ = false;
    // The text of the bound address, which every connection reaches; empty when bound to every address.
    std::string proxy_ip_;

    // What runs a new connection's handlers: with a single thread, the context's own executor, one
    // object shared by every connection; else a strand of its own.
    std::shared_ptr<strand_type> connection_strand() const {
        if (shared_strand_) return shared_strand_;
        return std::make_shared<strand_type>(boost::asio::make_strand(*ios_));
    }
    std::shared_ptr<strand_type> shared_strand_;
    // Accepted sockets inherit the listening socket's TCP_NODELAY (Linux), so no session sets it again.
    bool accepted_no_delay_ = false;
    // Logs a failed accept; exhaustion errors only as a run of them begins.
    void log_accept_failure(const char* kind, const boost::system::error_code& ec);
    // Logs the end of a run of failed accepts, if one was under way. Called for every accept.
    void note_accepted(const char* kind);
};

class plain_listener final : public listener1 {
public:
    // One allocation per connection: the socket lives in it, and the session's share of the socket
    // keeps it.
    struct next {
        next(std::shared_ptr<boost::asio::io_context> context, std::shared_ptr<strand_type> executor)
            : ios(std::move(context)), strand(std::move(executor)), own(*strand) {}
        std::shared_ptr<boost::asio::io_context> ios;
        std::shared_ptr<strand_type> strand;
        tcp::socket own;
        tcp::endpoint peer;
    };

    plain_listener(std::shared_ptr<boost::asio::io_context> ios, const listener_config& settings,
                   const services& bundle);
    // Arms the one outstanding wait for connections; spare (a connection object made for an accept
    // that found the queue empty) takes the next one.
    void accept(std::shared_ptr<next> spare = nullptr);
    std::mutex& lock() { return mutex_; }

private:
    friend class listener1;
    static tcp::socket& socket_of(next& n) { return n.own; }
    std::shared_ptr<next> make_next();
    // Counts an accepted connection (or logs the failure) and posts its hand-off.
    void take(const boost::system::error_code& ec, const std::shared_ptr<next>& n);
    void handle_ready(const boost::system::error_code& ec, std::shared_ptr<next> spare);
    void postpone_creating_plain_session(std::shared_ptr<next> n);
};

class secure_listener final : public listener1 {
public:
    struct next {
        std::shared_ptr<boost::asio::io_context> ios;
        std::shared_ptr<strand_type> strand;
        std::shared_ptr<boost::asio::ssl::stream<tcp::socket>> stream;
        tcp::endpoint peer;
    };

    secure_listener(std::shared_ptr<boost::asio::io_context> ios, const listener_config& settings,
                    const services& bundle);
    ~secure_listener() override;
    void accept(std::shared_ptr<next> spare = nullptr);

private:
    friend class listener1;
    static tcp::socket& socket_of(next& n) { return n.stream->next_layer(); }
    std::shared_ptr<next> make_next();
    void take(const boost::system::error_code& ec, const std::shared_ptr<next>& n);
    void handle_ready(const boost::system::error_code& ec, std::shared_ptr<next> spare);
    void postpone_creating_secure_session(std::shared_ptr<next> n);

    std::shared_ptr<boost::asio::ssl::context> context_;
};

template <typename Accept>
void listener1::rearm(const boost::system::error_code& ec, const char* kind, Accept&& accept) {
    if (!acceptor_ || !acceptor_->is_open()) return;
    if (!is_exhaustion(ec)) {
        accept();
        return;
    }
    pause_.expires_after(std::chrono::milliseconds(100));
    pause_.async_wait([this, accept = std::forward<Accept>(accept), kind](const boost::system::error_code& wait_ec) {
        if (wait_ec) return;
        std::lock_guard lock(mutex_);
        try {
            if (acceptor_ && acceptor_->is_open()) accept();
        } catch (const std::exception& e) {
            log_accept_exception(kind, e);
        }
    });
}

template <typename Listener, typename Next>
void listener1::take_queued(Listener& self, const char* kind, const boost::system::error_code& ec,
                            std::shared_ptr<Next> spare) {
    std::lock_guard lock(mutex_);
    auto last = ec;
    try {
        if (ec) self.take(ec, spare);
        // Accepted here rather than by Asio: accept4 makes the socket non-blocking and gives the peer's
        // address, which spares an ioctl and a getpeername for each connection.
        for (int i = 0; !last && i <= accept_batch && acceptor_ && acceptor_->is_open(); ++i) {
            auto more = spare ? std::move(spare) : self.make_next();
            last = platform::accept_nonblocking(*acceptor_, Listener::socket_of(*more), more->peer);
            if (queue_empty(last)) {
                last = {};
                spare = std::move(more);
                break;
            }
            if (!last) {
                note_accepted(kind);
                self.take(last, more);
                continue;
            }
            platform::descriptor_reserve::outcome out;
            if (is_exhaustion(last)) out = reserve_.failed(acceptor_->native_handle(), last.value());
            failures_began_ = out.began;
            self.take(last, more);  // counted, and logged as the run of failures begins
            if (out.refused) {
                // The caller was told at once; the next one in the queue is looked at.
                last = {};
                spare = std::move(more);
            }
        }
    } catch (const std::exception& e) {
        log_accept_exception(kind, e);
    }
    try {
        rearm(last, kind, [&self, spare] { self.accept(spare); });
    } catch (const std::exception& e) {
        log_accept_exception(kind, e);
    }
}

}  // namespace network
