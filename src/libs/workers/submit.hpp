#pragma once
// Work on a pool, its outcome posted back to an executor (a session's strand).
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/post.hpp>

#include "libs/workers/pool.hpp"

namespace workers {

// Runs `work()` on a thread of `on`, then `done` on `ex` with the outcome:
//   done(std::exception_ptr error, R result)  when work returns R (result is R{} on error);
//   done(std::exception_ptr error)            when work returns void.
// A full queue (or a stopped pool) does not run the work: `done` runs on `ex` with a `queue_full`
// error, posted, never inside this call. Once the pool has stopped, `done` is destroyed uncalled.
// `done` and what it holds move to `ex` with the result; the worker keeps nothing of them, so once
// the outcome is posted they go on `ex` (or with its context's pending work), never on the worker.
template <typename Executor, typename Work, typename Done>
void submit(const std::shared_ptr<pool>& on, const Executor& ex, Work work, Done done) {
    using result_type = std::invoke_result_t<Work&>;
    // `done` may hold the last owner of the executor's context (a session holds its I/O context), so
    // the executor, declared last, goes first.
    struct job {
        Done done;
        Work work;
        Executor ex;
    };
    auto shared = std::make_shared<job>(job{std::move(done), std::move(work), ex});
    const std::weak_ptr<pool> weak = on;
    auto run = [weak, shared]() mutable {
        std::exception_ptr error;
        if constexpr (std::is_void_v<result_type>) {
            try {
                shared->work();
            } catch (...) {
                error = std::current_exception();
            }
            // The posted outcome takes the worker's only reference: had the worker kept one, it could
            // be the last and take a session down on this thread, even after its context went.
            const Executor& to = shared->ex;  // lives in the job, which the posted outcome holds
            auto back = [shared = std::move(shared), error]() mutable { shared->done(error); };
            if (auto p = weak.lock()) p->deliver([&] { boost::asio::post(to, std::move(back)); });
        } else {
            result_type result{};
            try {
                result = shared->work();
            } catch (...) {
                error = std::current_exception();
            }
            const Executor& to = shared->ex;
            auto back = [shared = std::move(shared), error, result = std::move(result)]() mutable {
                shared->done(error, std::move(result));
            };
            if (auto p = weak.lock()) p->deliver([&] { boost::asio::post(to, std::move(back)); });
        }
    };
    if (on && on->try_submit(std::move(run))) return;
    const auto refused = std::make_exception_ptr(queue_full());
    if constexpr (std::is_void_v<result_type>)
        boost::asio::post(shared->ex, [shared, refused]() mutable { shared->done(refused); });
    else
        boost::asio::post(shared->ex, [shared, refused]() mutable { shared->done(refused, result_type{}); });
}

}  // namespace workers
