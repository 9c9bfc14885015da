#pragma once
// The origin side of a session: the listener's origin connector, the origin connection with where it
// goes, the watch over it while it is kept between two requests, and the rules for reusing it.
// Made with the session; the connection itself comes and goes.
#include <memory>

#include "libs.core/protocol/target.hpp"
#include "libs/network_session/session_services.hpp"

namespace network::origin { class conn; class connector; }

namespace network {

struct origin_watch;

class origin_side {
public:
    explicit origin_side(const session_services& services);
    // A kept connection may have a read pending, which would keep it open.
    ~origin_side();
    origin_side(const origin_side&) = delete;
    origin_side& operator=(const origin_side&) = delete;

    const session_services& services() const { return services_; }

    // ---- the connection ----

    // Whether a connection is open to the origin of the current request.
    bool connected() const { return static_cast<bool>(conn_); }
    // The connection; every state that runs after the connect finds it (a state that may run without
    // one asks `connected` first).
    origin::conn& conn() const { return *conn_; }
    const std::shared_ptr<origin::conn>& shared_conn() const { return conn_; }
    // A new connection to `target` for the current request; the kept one, if any, is dropped.
    void connected(std::shared_ptr<origin::conn> conn, network::target target);
    // Where the connection goes (the last target connected to).
    const network::target& target() const { return target_; }
    // Lets the connection go, with its watch.
    void drop();

    // ---- reuse ----

    // The current answer leaves the connection unfit for another request.
    void spend() { spent_ = true; }
    bool spent() const { return spent_; }
    // A new answer is awaited: it has not spent the connection yet.
    void unspend() { spent_ = false; }
    // The connection carried a whole answer.
    void answered() { answered_ = conn_; }
    // The request goes out on a connection that already carried a whole answer.
    bool reused() const { return conn_ && answered_.lock() == conn_; }

    // ---- idle watch ----

    // The watch over the connection kept between two requests (idle_origin.cpp); empty when none.
    std::shared_ptr<origin_watch> watch;

    // Where the connection being opened goes, before it is open: a tunnel's TLS names the origin by it
    // while the origin side does not hold that connection yet (origin_connector.cpp).
    void aim(network::target target);

private:
    const session_services& services_;
    std::shared_ptr<origin::conn> conn_;
    network::target target_;
    std::weak_ptr<origin::conn> answered_;
    bool spent_ = false;
};

}  // namespace network
