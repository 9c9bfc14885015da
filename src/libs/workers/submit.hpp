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
// `done` and what it holds move to `ex` with the result; the worker keeps nothing of them.
template <typename Executor, typename Work, typename Done>
void submit(const std::shared_ptr<pool>& on, const Executor& ex, Work work, Done done) {
    using result_type = std::invoke_result_t<Work&>;
    struct job {
        Executor ex;
        Work work;
        Done done;
    };
    auto shared = std::make_shared<job>(job{ex, std::move(work), std::move(done)});
    const std::weak_ptr<pool> weak = on;
    auto run = [weak, shared]() mutable {
        std::exception_ptr error;
        if constexpr (std::is_void_v<result_type>) {
            try {
                shared->work();
            } catch (...) {
                error = std::current_exception();
            }
            auto back = [shared, error]() mutable { shared->done(error); };
            if (auto p = weak.lock()) p->deliver([&] { boost::asio::post(shared->ex, std::move(back)); });
        } else {
            result_type result{};
            try {
                result = shared->work();
            } catch (...) {
                error = std::current_exception();
            }
            auto back = [shared, error, result = std::move(result)]() mutable { shared->done(error, std::move(result)); };
            if (auto p = weak.lock()) p->deliver([&] { boost::asio::post(shared->ex, std::move(back)); });
        }
        shared.reset();
    };
    if (on && on->try_submit(std::move(run))) return;
    const auto refused = std::make_exception_ptr(queue_full());
    if constexpr (std::is_void_v<result_type>)
        boost::asio::post(shared->ex, [shared, refused]() mutable { shared->done(refused); });
    else
        boost::asio::post(shared->ex, [shared, refused]() mutable { shared->done(refused, result_type{}); });
}

}  // namespace workers
