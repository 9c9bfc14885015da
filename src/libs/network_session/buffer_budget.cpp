#include "libs/network_session/buffer_budget.hpp"

#include "libs/network_session/limits.hpp"

namespace network {

bool buffer_budget::take(std::uint64_t bytes) {
    std::uint64_t now = held_.load(std::memory_order_relaxed);
    do {
        if (bytes > capacity_ || now > capacity_ - bytes) return false;
    } while (!held_.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    return true;
}

void buffer_budget::give_back(std::uint64_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }

buffer_budget& buffer_budget::process() {
    static buffer_budget budget(session_limits::response_buffer_budget);
    return budget;
}

bool buffer_lease::hold(buffer_budget& budget, std::uint64_t bytes) {
    if (budget_ && budget_ != &budget) release();
    if (bytes <= held_) return true;
    if (!budget.take(bytes - held_)) return false;
    budget_ = &budget;
    held_ = bytes;
    return true;
}

void buffer_lease::release() {
    if (budget_ && held_) budget_->give_back(held_);
    budget_ = nullptr;
    held_ = 0;
}

}  // namespace network
