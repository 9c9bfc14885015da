#include "libs/network_session/lazy_limit.hpp"

#include <boost/asio/steady_timer.hpp>

namespace network {

namespace {
constexpr lazy_limit::clock::time_point never = lazy_limit::clock::time_point::max();
}

struct lazy_limit::state : std::enable_shared_from_this<state> {
    explicit state(const strand_type& strand) : timer(strand) {}

    void wait(clock::time_point at) {
        waiting_until = at;
        timer.expires_at(at);  // ends a later wait still pending
        timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
            if (ec) return;  // replaced by an earlier wait, or the owner is gone
            if (const auto s = weak.lock()) s->woken();
        });
    }

    void woken() {
        waiting_until = never;
        if (due == never) return;
        if (clock::now() < due) {
            wait(due);
            return;
        }
        due = never;
        fired = arming;
        if (expire) expire();
    }

    boost::asio::steady_timer timer;
    clock::time_point due = never;            // the limit armed; never when none is
    clock::time_point waiting_until = never;  // the pending wait's end; never when none is pending
    std::uint64_t arming = 0;                 // the arming of `due`
    std::uint64_t fired = 0;                  // the last arming that ran out
    std::function<void()> expire;  // kept for the armings that reuse it
};

lazy_limit::~lazy_limit() {
    if (state_) state_->timer.cancel();
}

lazy_limit::state& lazy_limit::made() {
    if (!state_) state_ = std::make_shared<state>(strand_);
    return *state_;
}

std::uint64_t lazy_limit::arm(clock::duration limit, std::function<void()> expire) {
    made().expire = std::move(expire);
    return arm(limit);
}

std::uint64_t lazy_limit::arm(clock::duration limit) {
    auto& s = made();
    const auto now = clock::now();
    // A limit beyond the clock's range is the clock's last moment.
    s.due = limit >= never - now ? never - clock::duration(1) : now + limit;
    ++s.arming;
    if (s.waiting_until > s.due) s.wait(s.due);  // else the pending wait ends first and waits on
    return s.arming;
}

void lazy_limit::clear(std::uint64_t arming) {
    if (state_ && arming != 0 && arming == state_->arming) clear();
}

void lazy_limit::clear() {
    if (state_) state_->due = never;
}

bool lazy_limit::expired(std::uint64_t arming) const { return state_ && arming != 0 && state_->fired == arming; }

}  // namespace network
