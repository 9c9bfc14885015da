#pragma once
// The limit of a request body's reads and of the writes to the origin.
#include <chrono>
#include <cstdint>

#include "libs/network_session/browser_side.hpp"
#include "libs/network_session/origin_side.hpp"
#include "libs/network_session/transaction.hpp"

namespace network {

// Ends a stalled operation: when the limit runs out, the browser and the origin connections are
// closed, so whichever read or write is pending completes with an error. One guard per state; a new
// arm replaces the previous one. The owner holds the session, which outlives the guard and its parts.
class inactivity_guard {
public:
    inactivity_guard(browser_side& browser, origin_side& origin, transaction& tx)
        : browser_(browser), origin_(origin), limit_(tx.request_limit) {}
    ~inactivity_guard() { cancel(); }
    inactivity_guard(const inactivity_guard&) = delete;
    inactivity_guard& operator=(const inactivity_guard&) = delete;
    void arm(std::chrono::steady_clock::duration limit);
    void cancel() { limit_.clear(arming_); }

private:
    browser_side& browser_;
    origin_side& origin_;
    lazy_limit& limit_;
    std::uint64_t arming_ = 0;
};

}  // namespace network
