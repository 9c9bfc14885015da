#pragma once
// A policy scan run to its end from the session's strand: the steps that answer at once run there, a
// paused step's work goes to its pool (services: the services pool; compute: the general worker pool)
// and the run resumes on the strand with the outcome. While a step is out the session does nothing
// else with the transaction.
//
// A full pool, or services work no thread started within the session's filter_step_start, resumes the
// run as unavailable: the step's failure under its filter's rule. A step without a rule (the body
// filters) waits for room as a held body waits for the buffering budget, within
// response_body_inactivity, polling; past it the run ends with no room, and the caller answers 503.
//
// The work carries nothing of the session: the cursor (held here until the outcome is back on the
// strand) holds every reference the work holds, and the work goes back to the strand with its result,
// so nothing of the transaction is destroyed on a worker.
#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include "libs.core/br/processor.hpp"
#include "libs.core/br/step_probe.hpp"
#include "libs/network_session/steps.hpp"
#include "libs/network_session/pooled.hpp"

namespace network {

struct session_services;

// `done(error)` runs on the strand once the run is done (finished or no room): inline when no step
// paused. `error` is what advance or resume threw (a request head the parser refuses). `hold` keeps
// the session while a step is out.
void run_filter_steps(const session_ptr& hold, const session_services& services, std::shared_ptr<br::policy_run> run,
                      std::function<void(std::exception_ptr)> done);

// Makes the run with `begin()` (the policy's detection and preparation), timed as one step by the
// step probe.
template <typename Begin>
std::shared_ptr<br::policy_run> begin_filter_steps(Begin&& begin) {
    br::step_probe::timer held;
    return make_pooled<br::policy_run>(std::forward<Begin>(begin)());
}

}  // namespace network
