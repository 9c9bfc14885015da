#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "libs/workers/pool.hpp"
#include "libs/workers/submit.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Holds the threads of a pool until released.
class gate {
public:
    void wait() {
        std::unique_lock lock(m_);
        ++waiting_;
        arrived_.notify_all();
        open_cv_.wait(lock, [&] { return open_; });
    }
    // Waits until `n` pieces of work sit in wait(); false after five seconds.
    bool reached(int n) {
        std::unique_lock lock(m_);
        return arrived_.wait_for(lock, 5s, [&] { return waiting_ >= n; });
    }
    void open() {
        std::lock_guard lock(m_);
        open_ = true;
        open_cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable arrived_, open_cv_;
    int waiting_ = 0;
    bool open_ = false;
};

std::string what_of(const std::exception_ptr& e) {
    try {
        if (e) std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    }
    return "";
}

workers::settings sized(std::size_t threads, std::size_t queue) {
    workers::settings s;
    s.threads = threads;
    s.queue = queue;
    return s;
}

// Results and errors come back on the strand they were submitted from, never on a worker.
TEST(WorkerPool, ResultsAndErrorsComeBackOnTheStrand) {
    asio::io_context ios;
    auto busy = asio::make_work_guard(ios);  // runs keep waiting for results that are still out
    auto strand = asio::make_strand(ios);
    auto pool = workers::make_pool(sized(2, 8));
    std::thread::id worker;
    int value = 0;
    bool on_strand = false;
    std::string error;
    bool void_done = false;
    workers::submit(
        pool, strand, [&] { worker = std::this_thread::get_id(); return 42; },
        [&](std::exception_ptr e, int v) {
            on_strand = strand.running_in_this_thread();
            value = e ? -1 : v;
        });
    workers::submit(
        pool, strand, []() -> int { throw std::runtime_error("no certificate"); },
        [&](std::exception_ptr e, int) { error = what_of(e); });
    workers::submit(pool, strand, [] {}, [&](std::exception_ptr e) { void_done = !e; });
    for (int i = 0; i < 500 && !(value && !error.empty() && void_done); ++i) ios.run_for(10ms);
    EXPECT_EQ(value, 42);
    EXPECT_TRUE(on_strand);
    EXPECT_NE(worker, std::this_thread::get_id());
    EXPECT_EQ(error, "no certificate");
    EXPECT_TRUE(void_done);
}

// The pool runs as many pieces of work at once as it has threads: work that waits for its siblings
// would never finish on fewer.
TEST(WorkerPool, RunsItsThreadsWorthOfWorkAtOnce) {
    auto pool = workers::make_pool(sized(4, 16));
    gate g;
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool->try_submit([&] { g.wait(); }));
    EXPECT_TRUE(g.reached(4));
    g.open();
}

// A full queue refuses the one piece of work at once, with its error posted to the submitter's strand;
// the submitting thread never waits for room.
TEST(WorkerPool, AFullQueueFailsTheWorkAtOnceAndNeverBlocks) {
    asio::io_context ios;
    auto busy = asio::make_work_guard(ios);  // runs keep waiting for results that are still out
    auto strand = asio::make_strand(ios);
    auto pool = workers::make_pool(sized(1, 2));
    gate g;
    ASSERT_TRUE(pool->try_submit([&] { g.wait(); }));
    ASSERT_TRUE(g.reached(1));
    std::atomic<int> ran{0};
    std::vector<std::string> outcomes;
    for (int i = 0; i < 4; ++i)
        workers::submit(pool, strand, [&] { ++ran; return 1; },
                        [&](std::exception_ptr e, int) { outcomes.push_back(e ? what_of(e) : "ran"); });
    // The refusals are posted, not called inside submit.
    EXPECT_TRUE(outcomes.empty());
    ios.poll();
    EXPECT_EQ(outcomes, (std::vector<std::string>{"the worker queue is full", "the worker queue is full"}));
    auto s = pool->stats();
    EXPECT_EQ(s.queued, 2u);
    EXPECT_EQ(s.refused, 2u);
    EXPECT_EQ(s.peak_queued, 2u);
    g.open();
    for (int i = 0; i < 500 && outcomes.size() < 4; ++i) ios.run_for(10ms);
    EXPECT_EQ(outcomes.size(), 4u);
    EXPECT_EQ(ran.load(), 2);
    s = pool->stats();
    EXPECT_EQ(s.started, 3u);
    EXPECT_EQ(s.queued, 0u);
    EXPECT_GT(s.wait_us_max, 0u);
    EXPECT_NE(pool->summary().find("3 started, 2 refused, peak queue 2"), std::string::npos) << pool->summary();
}

// After stop nothing is delivered any more: queued work is dropped unrun (what it holds is released),
// work that was running finishes without posting.
// An executor that runs what it is given on `ios` and returns only once that has run and been
// destroyed: it holds the submitting worker right after its post, the moment at which a worker
// that kept a share of the outcome would become its last holder.
struct handing_executor {
    asio::io_context* ios;

    template <typename F>
    void execute(F f) const {
        struct handed {
            std::mutex m;
            std::condition_variable cv;
            bool gone = false;
        };
        struct mark {
            std::shared_ptr<handed> h;
            mark(std::shared_ptr<handed> to) : h(std::move(to)) {}
            mark(mark&&) = default;
            ~mark() {
                if (!h) return;
                std::lock_guard hold(h->m);
                h->gone = true;
                h->cv.notify_all();
            }
        };
        struct op {
            mark m;  // declared first, so it signals after the function has gone
            F f;
            void operator()() { f(); }
        };
        auto h = std::make_shared<handed>();
        asio::post(*ios, op{mark(h), std::move(f)});
        std::unique_lock hold(h->m);
        h->cv.wait_for(hold, 5s, [&] { return h->gone; });
    }
    handing_executor require(asio::execution::blocking_t::never_t) const { return *this; }
    asio::execution_context& query(asio::execution::context_t) const noexcept { return *ios; }
    bool operator==(const handing_executor& o) const noexcept { return ios == o.ios; }
    bool operator!=(const handing_executor& o) const noexcept { return ios != o.ios; }
};

// What the completion holds (a session, with its sockets and its I/O context) goes on the thread it
// was delivered to, never on the worker: a worker that let it go later could take a session down
// after its owner has shut its context down.
TEST(WorkerPool, WhatTheCompletionHoldsGoesWhereItRan) {
    struct witness {
        std::atomic<std::thread::id>* where;
        explicit witness(std::atomic<std::thread::id>* at) : where(at) {}
        ~witness() { where->store(std::this_thread::get_id()); }
    };
    asio::io_context ios;
    auto busy = asio::make_work_guard(ios);
    auto pool = workers::make_pool(sized(1, 8));
    for (const bool with_result : {false, true}) {
        SCOPED_TRACE(with_result ? "work with a result" : "work without one");
        std::atomic<std::thread::id> gone{};
        std::atomic<bool> ran{false};
        auto held = std::make_shared<witness>(&gone);
        std::weak_ptr<witness> watch = held;
        if (with_result)
            workers::submit(pool, handing_executor{&ios}, [] { return 1; },
                            [held, &ran](std::exception_ptr, int) { ran = true; });
        else
            workers::submit(pool, handing_executor{&ios}, [] {}, [held, &ran](std::exception_ptr) { ran = true; });
        held.reset();
        for (int i = 0; i < 500 && !watch.expired(); ++i) ios.run_for(10ms);
        EXPECT_TRUE(ran);
        EXPECT_TRUE(watch.expired());
        EXPECT_EQ(gone.load(), std::this_thread::get_id());
    }
    pool->stop();
}

TEST(WorkerPool, StopDropsQueuedWorkAndDeliversNothingMore) {
    asio::io_context ios;
    auto busy = asio::make_work_guard(ios);  // runs keep waiting for results that are still out
    auto strand = asio::make_strand(ios);
    auto pool = workers::make_pool(sized(1, 8));
    gate g;
    std::atomic<bool> first_ran{false};
    int delivered = 0;
    auto held = std::make_shared<int>(7);
    workers::submit(pool, strand, [&] { g.wait(); first_ran = true; }, [&](std::exception_ptr) { ++delivered; });
    ASSERT_TRUE(g.reached(1));
    workers::submit(pool, strand, [held] {}, [&, held](std::exception_ptr) { ++delivered; });
    std::thread stopper([&] { pool->stop(); });
    std::this_thread::sleep_for(20ms);  // stop waits for the running work
    g.open();
    stopper.join();
    EXPECT_TRUE(first_ran);
    EXPECT_EQ(held.use_count(), 1);
    ios.poll();
    EXPECT_EQ(delivered, 0);
    EXPECT_FALSE(pool->try_submit([] {}));
}

}  // namespace
