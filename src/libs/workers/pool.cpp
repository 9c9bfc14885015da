#include "libs/workers/pool.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <thread>
#include <vector>

namespace workers {

namespace {

using clock = std::chrono::steady_clock;

struct item {
    std::function<void()> work;
    clock::time_point queued;
};

}  // namespace

// Shared by the pool and its threads, so a thread left to end on its own never outlives what it uses.
struct pool::state {
    settings config;
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<item> queue;
    bool stopping = false;
    statistics counts;
};

namespace {

void name_and_lower(const settings& s) {
    if (!s.name.empty()) {
        const std::string name = s.name.substr(0, 15);
        pthread_setname_np(pthread_self(), name.c_str());
    }
    // A thread's nice value is its own on Linux: only this thread goes lower.
    if (s.nice > 0) {
        const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
        const int now = getpriority(PRIO_PROCESS, tid);
        setpriority(PRIO_PROCESS, tid, std::min(19, now + s.nice));
    }
}

void serve(const std::shared_ptr<pool::state>& st) {
    name_and_lower(st->config);
    std::unique_lock lock(st->mutex);
    for (;;) {
        st->wake.wait(lock, [&] { return st->stopping || !st->queue.empty(); });
        if (st->stopping) return;
        item next = std::move(st->queue.front());
        st->queue.pop_front();
        const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(clock::now() - next.queued);
        const auto us = static_cast<std::uint64_t>(std::max<std::int64_t>(waited.count(), 0));
        auto& c = st->counts;
        c.queued = st->queue.size();
        ++c.running;
        ++c.started;
        c.wait_us_total += us;
        c.wait_us_max = std::max(c.wait_us_max, us);
        lock.unlock();
        try {
            next.work();
        } catch (...) {
            // The submit wrapper hands errors to the submitter; bare work must not end the thread.
        }
        next.work = nullptr;  // what it holds goes before the next wait
        lock.lock();
        --c.running;
    }
}

}  // namespace

pool::pool(const settings& s) : state_(std::make_shared<state>()) {
    state_->config = s;
    state_->config.threads = std::max<std::size_t>(s.threads, 1);
    state_->config.queue = std::max<std::size_t>(s.queue, 1);
    state_->counts.threads = state_->config.threads;
    std::vector<std::thread> started;
    started.reserve(state_->config.threads);
    try {
        for (std::size_t i = 0; i < state_->config.threads; ++i)
            started.emplace_back([st = state_] { serve(st); });
    } catch (...) {
        {
            std::lock_guard hold(state_->mutex);
            state_->stopping = true;
        }
        state_->wake.notify_all();
        for (auto& t : started) t.join();
        throw;
    }
    threads_ = std::move(started);
}

pool::~pool() { stop(); }

bool pool::try_submit(std::function<void()> work) {
    if (!work) return false;
    {
        std::lock_guard hold(state_->mutex);
        auto& c = state_->counts;
        if (state_->stopping || state_->queue.size() >= state_->config.queue) {
            ++c.refused;
            return false;
        }
        state_->queue.push_back(item{std::move(work), clock::now()});
        ++c.submitted;
        c.queued = state_->queue.size();
        c.peak_queued = std::max(c.peak_queued, c.queued);
    }
    state_->wake.notify_one();
    return true;
}

void pool::stop() {
    {
        std::lock_guard hold(gate_);
        closed_ = true;
    }
    std::deque<item> dropped;
    {
        std::lock_guard hold(state_->mutex);
        state_->stopping = true;
        dropped.swap(state_->queue);
        state_->counts.queued = 0;
    }
    state_->wake.notify_all();
    dropped.clear();  // outside the lock: the work may hold what takes locks of its own when it goes
    std::vector<std::thread> threads;
    {
        std::lock_guard hold(threads_mutex_);
        threads.swap(threads_);
    }
    for (auto& t : threads) {
        // The last holder of the pool may be work running on one of its own threads.
        if (!state_->config.join_on_stop || t.get_id() == std::this_thread::get_id())
            t.detach();
        else
            t.join();
    }
}

statistics pool::stats() const {
    std::lock_guard hold(state_->mutex);
    return state_->counts;
}

std::string pool::summary() const {
    const statistics s = stats();
    const double mean_ms = s.started ? static_cast<double>(s.wait_us_total) / static_cast<double>(s.started) / 1000.0 : 0.0;
    char line[256];
    std::snprintf(line, sizeof line,
                  "%s: %zu threads, %llu started, %llu refused, peak queue %zu, wait mean %.2f ms, longest %.2f ms",
                  state_->config.name.c_str(), s.threads, static_cast<unsigned long long>(s.started),
                  static_cast<unsigned long long>(s.refused), s.peak_queued, mean_ms,
                  static_cast<double>(s.wait_us_max) / 1000.0);
    return line;
}

std::shared_ptr<pool> make_pool(const settings& s) { return std::make_shared<pool>(s); }

std::string error_text(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        if (e.what() && *e.what()) return e.what();
    } catch (...) {
    }
    return "<not specified>";
}

}  // namespace workers
