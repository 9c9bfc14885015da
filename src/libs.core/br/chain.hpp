#pragma once
// A resumable filter chain: a cursor over one phase's steps in descriptor order.
//
//   chain_run run = holder.begin_request(...);
//   while (auto work = run.advance()) {           // runs every step that answers at once
//       ... run work->work on the pool work->pool, then on the session's strand:
//       run.resume(verdict) / run.resume(std::current_exception()) / run.resume_unavailable(reason);
//   }
//   if (run.status() == chain_status::no_room) ... answer the buffering budget's 503 page
//   flt::verdict v = run.take_result();
//
// A step either answers where the chain runs or pauses: it hands back its check as a piece of work and
// the pool it wants (`services` for a filter that calls another process when it would call it,
// `compute` for a body filter over a body of at least compute_body_bytes). The caller runs the work
// and resumes the cursor with its outcome: the verdict, the exception it threw, or "unavailable" (the
// pool was full or the work timed out). Unavailable is the step's failure under the filter's own rule
// (flt::filter::unavailable: fail-open passes with the reason noted, fail-safe blocks); a body filter
// without such a rule ends the chain with chain_status::no_room instead: never a pass.
//
// Bookkeeping is the same whether a step paused or not: its timing slot (0 for a failed step), its
// counter module (outcome 0 clean, 1 blocked, 2 failed or noted), a rate-limited warning for a
// failure, and its note in the chain verdict's `debug`, notes joined by "; ". An
// `http::protocol_error` of a request-phase step leaves the chain (from advance or resume) after its
// count, for the session's 400 page.
//
// Lifetimes: the cursor owns what it reads (the steps, the engines, request, response, context,
// addresses and its own timings) by value or shared_ptr, so it may be kept across an asynchronous gap.
// The work function captures the same by value: the filter, engines, request and response
// shared_ptrs and a copy of the context; nothing of a session. The cursor holds every one of those
// references as well, so while the caller keeps the cursor (until it resumed it) the work never holds
// the last reference to anything, and nothing is destroyed on a worker. The caller posts the work
// without capturing its session into it either, and hands the function back with the result so it
// is released on the session's side.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "include.core/records/flow.hpp"
#include "libs.core/br/filter_list.hpp"
#include "libs.core/flt/filter.hpp"

namespace br {

// One step of a holder's chain, made from a descriptor.
struct chain_step {
    filter_ptr filter;
    std::size_t slot = 0;
    std::uint8_t flags = 0;
    work_pool pool = work_pool::none;
    bool fail_rule = false;
    bool (*engine_present)(const flt::engines&) = nullptr;
};
using chain_steps = std::vector<chain_step>;

// The steps of one phase: the descriptors' steps of that phase by rank, each with the filter its
// descriptor index names in `filters`.
chain_steps make_chain_steps(step_phase phase, const filter_set& filters);

enum class chain_status {
    running,   // advance() has steps to run
    paused,    // a step's work is out: resume it
    finished,  // take_result() holds the chain's verdict
    no_room,   // a body filter found no room on its pool: the caller answers 503, the chain has no verdict
};

struct paused_work {
    std::function<flt::verdict()> work;
    work_pool pool = work_pool::none;
    std::size_t slot = 0;  // the step's timing slot
    // The step has a failure rule: unavailable is its failure; without one it is the chain's no_room.
    bool fail_rule = false;
};

class chain_run {
public:
    chain_run() = default;
    chain_run(step_phase phase, std::shared_ptr<const chain_steps> steps, std::shared_ptr<flt::engines> engines,
              flt::scan_context context, std::shared_ptr<br::request> request,
              std::shared_ptr<br::response> response = {}, std::vector<std::string> addresses = {},
              bool complete = false, const br::timings& timings = {});

    // Runs steps until one pauses (its work is returned) or the chain ends (nothing is returned).
    std::optional<paused_work> advance();
    // The paused step's outcome.
    void resume(flt::verdict v);
    void resume(std::exception_ptr error);
    void resume_unavailable(std::string reason);

    // Every step in place, paused work run where the caller is.
    flt::verdict run_to_end();

    chain_status status() const { return status_; }
    bool done() const { return status_ == chain_status::finished || status_ == chain_status::no_room; }
    // The chain's verdict with every note; once, after finished.
    flt::verdict take_result();
    const br::timings& timings() const { return timings_; }
    // The notes so far (also the no_room chain's).
    const std::string& notes() const { return notes_; }

private:
    bool step_skipped(const chain_step& s) const;
    bool wants_pool(const chain_step& s) const;
    flt::verdict check(const chain_step& s) const;
    // Books a step's verdict; true when the chain ends with it.
    bool book(const chain_step& s, flt::verdict&& v);
    // Books a step's exception; rethrows a request-phase protocol error.
    void book_failure(const chain_step& s, std::exception_ptr error);
    void finish(flt::verdict v);
    void next_step();

    step_phase phase_ = step_phase::request;
    std::shared_ptr<const chain_steps> steps_;
    std::shared_ptr<flt::engines> engines_;
    flt::scan_context context_;
    std::shared_ptr<br::request> request_;
    std::shared_ptr<br::response> response_;
    std::vector<std::string> addresses_;
    bool html_ = false;
    bool tunnel_ = false;
    br::timings timings_{};
    std::size_t next_ = 0;
    std::string notes_;
    flt::verdict result_;
    chain_status status_ = chain_status::running;
};

// Runs every paused step of a cursor (a chain_run or a policy_run) in place, until none is left.
template <typename Run>
void run_paused_work(Run& run) {
    while (auto w = run.advance()) {
        flt::verdict v;
        try {
            v = w->work();
        } catch (const std::exception&) {
            run.resume(std::current_exception());
            continue;
        }
        run.resume(std::move(v));
    }
}

// The synchronous form of a scan: the caller's timings go in and come back, also when a protocol
// error leaves the chain.
template <typename Run>
auto run_in_place(Run run, br::timings& timings) {
    try {
        auto v = run.run_to_end();
        timings = run.timings();
        return v;
    } catch (...) {
        timings = run.timings();
        throw;
    }
}

}  // namespace br
