#pragma once
// The memory that response bodies held for the filters, with their scans' working memory, may take,
// shared by every session of the process: a response whose body would pass it waits, without reading
// more from its origin, until other responses give room back (and gets the 503 page when none comes in
// time), so many large pages at once cannot exhaust memory.
#include <atomic>
#include <cstdint>

namespace network {

class buffer_budget {
public:
    explicit buffer_budget(std::uint64_t capacity) : capacity_(capacity) {}
    buffer_budget(const buffer_budget&) = delete;
    buffer_budget& operator=(const buffer_budget&) = delete;

    // Takes `bytes` when they fit beside what is held; false (and nothing taken) when they do not.
    bool take(std::uint64_t bytes);
    void give_back(std::uint64_t bytes);
    std::uint64_t held() const { return held_.load(std::memory_order_relaxed); }
    std::uint64_t capacity() const { return capacity_; }

    // The one budget of the process's sessions.
    static buffer_budget& process();

private:
    const std::uint64_t capacity_;
    std::atomic<std::uint64_t> held_{0};
};

// What one response holds of a budget; given back when released or destroyed.
class buffer_lease {
public:
    buffer_lease() = default;
    ~buffer_lease() { release(); }
    buffer_lease(const buffer_lease&) = delete;
    buffer_lease& operator=(const buffer_lease&) = delete;

    // Raises the share to `bytes` in all; false when the budget cannot give the difference, the share
    // then staying as it was.
    bool hold(buffer_budget& budget, std::uint64_t bytes);
    void release();
    std::uint64_t held() const { return held_; }

private:
    buffer_budget* budget_ = nullptr;
    std::uint64_t held_ = 0;
};

}  // namespace network
