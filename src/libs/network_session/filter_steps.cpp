#include "libs/network_session/filter_steps.hpp"

#include <atomic>
#include <chrono>
#include <optional>

#include <boost/asio/steady_timer.hpp>

#include "libs/network_session/session_services.hpp"
#include "libs/workers/submit.hpp"

namespace network {

namespace {

// How often a step without a failure rule looks for room on its pool again.
constexpr auto room_poll = std::chrono::milliseconds(20);

// One hand-over of a paused step's work: whichever comes first, its start on a thread or the start
// limit, settles whether it runs.
struct ticket {
    enum : int { waiting, started, abandoned };
    std::atomic<int> state{waiting};
    bool try_start() {
        int expected = waiting;
        return state.compare_exchange_strong(expected, started);
    }
    bool try_abandon() {
        int expected = waiting;
        return state.compare_exchange_strong(expected, abandoned);
    }
};

// What the work came back with: a verdict, an exception, or nothing when it was never started.
struct outcome {
    std::optional<flt::verdict> verdict;
    std::exception_ptr error;
};

class driver : public std::enable_shared_from_this<driver> {
public:
    driver(session_ptr hold, const session_services& services, std::shared_ptr<br::policy_run> run,
           std::function<void(std::exception_ptr)> done)
        : hold_(std::move(hold)), services_(services), run_(std::move(run)), done_(std::move(done)) {}

    void advance() {
        std::optional<br::paused_work> work;
        try {
            work = run_->advance();
        } catch (...) {
            end(std::current_exception());
            return;
        }
        if (!work) {
            end(nullptr);
            return;
        }
        start_paused(std::move(*work));
    }

    void start_paused(br::paused_work work) {
        paused_ = std::move(work);
        first_try_ = std::chrono::steady_clock::now();
        hand_over();
    }

private:
    const std::shared_ptr<workers::pool>& pool_of(br::work_pool p) const {
        return p == br::work_pool::services ? services_.service_workers : services_.workers;
    }

    // The longest a handed-over piece may wait for a thread.
    std::chrono::steady_clock::duration start_limit() const {
        if (paused_.fail_rule) return services_.limits.filter_step_start;
        const auto spent = std::chrono::steady_clock::now() - first_try_;
        const auto left = services_.limits.response_body_inactivity - spent;
        return left > std::chrono::steady_clock::duration::zero() ? left : std::chrono::steady_clock::duration::zero();
    }

    void hand_over() {
        const auto& pool = pool_of(paused_.pool);
        auto t = std::make_shared<ticket>();
        ticket_ = t;
        if (!limit_timer_) limit_timer_ = std::make_shared<boost::asio::steady_timer>(*services_.strand);
        limit_timer_->expires_after(start_limit());
        limit_timer_->async_wait([self = shared_from_this(), t](const boost::system::error_code& ec) {
            if (ec || !t->try_abandon()) return;
            self->not_started();
        });
        workers::submit(
            pool, *services_.strand,
            [work = paused_.work, t]() -> outcome {
                outcome o;
                if (!t->try_start()) return o;
                try {
                    o.verdict = work();
                } catch (...) {
                    o.error = std::current_exception();
                }
                return o;
            },
            [self = shared_from_this(), t](std::exception_ptr error, outcome o) {
                if (t != self->ticket_) return;
                if (error) {
                    // Refused: the queue is full or the pool has stopped. The work never runs.
                    if (!t->try_abandon()) return;
                    self->refused();
                    return;
                }
                if (!o.verdict && !o.error) return;  // abandoned: the limit has answered already
                self->limit_timer_->cancel();
                self->settle(std::move(o));
            });
    }

    void refused() {
        limit_timer_->cancel();
        if (paused_.fail_rule) {
            unavailable("the services pool is full");
            return;
        }
        if (std::chrono::steady_clock::now() - first_try_ >= services_.limits.response_body_inactivity) {
            unavailable("no room to scan the body");
            return;
        }
        // No rule lets the step be left out: it waits for room, as a body waits for the budget.
        if (!room_timer_) room_timer_ = std::make_shared<boost::asio::steady_timer>(*services_.strand);
        room_timer_->expires_after(room_poll);
        room_timer_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec) return;
            self->hand_over();
        });
    }

    void not_started() {
        OSTRANY_SESSION_DEBUG(services_, "a filter step's work did not start in time");
        unavailable(paused_.fail_rule ? "the services pool did not start the check in time"
                                      : "no room to scan the body");
    }

    void unavailable(std::string reason) {
        ticket_.reset();
        try {
            run_->resume_unavailable(std::move(reason));
        } catch (...) {
            end(std::current_exception());
            return;
        }
        paused_ = {};
        advance();
    }

    void settle(outcome o) {
        ticket_.reset();
        try {
            if (o.verdict)
                run_->resume(std::move(*o.verdict));
            else
                run_->resume(o.error);
        } catch (...) {
            end(std::current_exception());
            return;
        }
        paused_ = {};
        advance();
    }

    void end(std::exception_ptr error) {
        if (limit_timer_) limit_timer_->cancel();
        if (room_timer_) room_timer_->cancel();
        auto done = std::move(done_);
        done_ = nullptr;
        if (done) done(error);
    }

    session_ptr hold_;
    const session_services& services_;
    std::shared_ptr<br::policy_run> run_;
    std::function<void(std::exception_ptr)> done_;
    br::paused_work paused_;
    std::chrono::steady_clock::time_point first_try_{};
    std::shared_ptr<ticket> ticket_;
    std::shared_ptr<boost::asio::steady_timer> limit_timer_;
    std::shared_ptr<boost::asio::steady_timer> room_timer_;
};

}  // namespace

void run_filter_steps(const session_ptr& hold, const session_services& services, std::shared_ptr<br::policy_run> run,
                      std::function<void(std::exception_ptr)> done) {
    // Most runs finish without a step that pauses: those need no driver held for them.
    std::optional<br::paused_work> work;
    try {
        work = run->advance();
    } catch (...) {
        if (done) done(std::current_exception());
        return;
    }
    if (!work) {
        if (done) done(nullptr);
        return;
    }
    std::make_shared<driver>(hold, services, std::move(run), std::move(done))->start_paused(std::move(*work));
}

}  // namespace network
