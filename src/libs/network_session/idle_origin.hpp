#pragma once
// The origin connection a session keeps for its next request. While no request is outstanding on it,
// nothing the origin sends can be an answer: a late tail of the last answer, or bytes meant to pass for
// the next one. The connection is watched while idle; whatever it sends, or its end, spoils it: it is
// closed and never carries another request, and the next request connects anew.
#include <functional>
#include <memory>

#include "libs/network_session/session.hpp"

namespace network {

// Starts watching the session's origin connection once a complete answer left it fit for another request.
void watch_idle_origin(const std::shared_ptr<network::session>& session);

// Ends the watch right before a request is written on the session's origin connection and calls
// `then(true)` when the connection may carry it, `then(false)` when there is none (none was kept, or
// what it sent while idle closed it). Runs `then` at once when no read of the watch is pending (a plain
// connection's watch waits on its socket and never has one), else when that read has ended.
void end_idle_watch(const std::shared_ptr<network::session>& session, std::function<void(bool)> then);

// Closes the session's origin connection and forgets it, with its watch.
void drop_origin(network::session& session);

// Opens the origin connection of the current request again, then calls `then`: a request addressed to
// the proxy connects to its origin, a request inside an intercepted tunnel to the tunnel's target,
// with TLS under the tunnel's server name. Failures answer the browser with the connector's pages.
void reconnect_origin(const std::shared_ptr<network::session>& session, std::function<void()> then);

}  // namespace network
