#pragma once
// The origin connection a session keeps for its next request. While no request is outstanding on it,
// nothing the origin sends can be an answer: a late tail of the last answer, or bytes meant to pass for
// the next one. The connection is watched while idle; whatever it sends, or its end, spoils it: it is
// closed and never carries another request, and the next request connects anew.
#include <functional>

#include "libs/network_session/origin_side.hpp"
#include "libs/network_session/steps.hpp"

namespace network {

// Starts watching the origin side's connection once a complete answer left it fit for another request.
// The watch holds the session weakly: a session that goes ends it.
void watch_idle_origin(const session_ptr& hold, origin_side& origin);

// Ends the watch right before a request is written on the origin side's connection and calls
// `then(true)` when the connection may carry it, `then(false)` when there is none (none was kept, or
// what it sent while idle closed it). Runs `then` at once when no read of the watch is pending (a plain
// connection's watch waits on its socket and never has one), else when that read has ended.
void end_idle_watch(origin_side& origin, std::function<void(bool)> then);

}  // namespace network
