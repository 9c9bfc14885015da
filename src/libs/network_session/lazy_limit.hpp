#pragma once
// A time limit that costs no timer operation to arm or clear while a wait that ends first is pending.
// Limits are armed and cleared several times per request; the timer waits for the earliest limit it
// was given, and when that wait ends before the limit now armed, it waits on.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "libs/network_session/strand.hpp"

namespace network {

class lazy_limit {
public:
    using clock = std::chrono::steady_clock;

    // The timer runs on `strand`; so must every call. It is made at the first arming: a connection
    // that never needs this limit holds none.
    explicit lazy_limit(strand_type strand) : strand_(std::move(strand)) {}
    ~lazy_limit();
    lazy_limit(const lazy_limit&) = delete;
    lazy_limit& operator=(const lazy_limit&) = delete;

    // Arms the limit, replacing the one armed: once `limit` has passed, `expire` runs once. Returns the
    // number of this arming (never 0), for `clear` and `expired`.
    std::uint64_t arm(clock::duration limit, std::function<void()> expire);
    // The same with the function the last arming was given.
    std::uint64_t arm(clock::duration limit);
    // Clears the arming named, if it is still the one armed and has not run out.
    void clear(std::uint64_t arming);
    // Clears whatever is armed.
    void clear();
    // Whether the arming named ran out.
    bool expired(std::uint64_t arming) const;

    struct state;

private:
    state& made();  // the state, made at the first arming

    strand_type strand_;
    std::shared_ptr<state> state_;
};

}  // namespace network
