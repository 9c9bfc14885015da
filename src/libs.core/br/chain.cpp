#include "libs.core/br/chain.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <spdlog/spdlog.h>

#include "include.core/records/http_headers.hpp"
#include "include.core/utility/log/rate_limit.hpp"
#include "include.core/utility/text/text.hpp"
#include "libs.core/br/scanners.hpp"
#include "libs.core/br/step_probe.hpp"
#include "libs.core/flt/counters/counters.hpp"

namespace br {

namespace {

constexpr std::uint8_t outcome_clean = 0;
constexpr std::uint8_t outcome_blocked = 1;
constexpr std::uint8_t outcome_failed = 2;

// A filter that fails on every request (a service that is down) writes a few lines per window.
struct failure_log {
    utility::log::rate_limit limit{5, std::chrono::seconds(10)};
};

void warn_failure(std::size_t module, std::string_view text) {
    static std::array<failure_log, br::timings::count> logs;
    std::uint64_t suppressed = 0;
    if (!logs.at(module).limit.admit(suppressed)) return;
    spdlog::warn("filter {} failed, the transaction goes on without it: {}{}", br::timings::keys[module], text,
                 utility::log::suppressed_note(suppressed));
}

void add_note(std::string& notes, std::string_view note) {
    if (!notes.empty()) notes += "; ";
    notes += note;
}

std::string exception_note(step_phase p, const std::exception& e) {
    const char* what = e.what();
    const std::string_view message = what ? what : "";
    if (p == step_phase::response) return std::string(message);
    return "exception: " + std::string(message.empty() ? std::string_view("n/a") : message);
}

constexpr std::uint8_t last_step = step_flag::last_html | step_flag::last_other;

}  // namespace

chain_steps make_chain_steps(step_phase phase, const filter_set& filters) {
    struct ranked {
        std::uint8_t rank;
        chain_step step;
    };
    std::vector<ranked> found;
    const auto list = filter_list();
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& d = list[i];
        for (const auto& spec : d.step_specs()) {
            if (spec.phase != phase) continue;
            if (i >= filters.size() || !filters[i])
                throw std::invalid_argument("br::make_chain_steps - no filter for " + std::string(d.name));
            found.push_back({spec.rank, {filters[i], spec.slot, spec.flags, d.pool, d.fail_rule, d.engine_present}});
        }
    }
    std::stable_sort(found.begin(), found.end(), [](const ranked& a, const ranked& b) { return a.rank < b.rank; });
    chain_steps steps;
    steps.reserve(found.size());
    for (auto& f : found) steps.push_back(std::move(f.step));
    return steps;
}

chain_run::chain_run(step_phase phase, std::shared_ptr<const chain_steps> steps, std::shared_ptr<flt::engines> engines,
                     flt::scan_context context, std::shared_ptr<br::request> request,
                     std::shared_ptr<br::response> response, std::vector<std::string> addresses, bool complete,
                     const br::timings& timings)
    : phase_(phase),
      steps_(std::move(steps)),
      engines_(std::move(engines)),
      context_(std::move(context)),
      request_(std::move(request)),
      response_(std::move(response)),
      addresses_(std::move(addresses)),
      timings_(timings) {
    if (!steps_) throw std::invalid_argument("br::chain_run - no steps");
    // The last response step is the HTML filter for a complete HTML body, else the language filter.
    html_ = phase_ == step_phase::response && complete && response_ && is_html_response(response_);
    // The restriction filters only add headers to what goes to the origin: a tunnel has none.
    tunnel_ = !request_ || utility::text::iequals(request_->method, "CONNECT");
}

bool chain_run::step_skipped(const chain_step& s) const {
    if ((s.flags & step_flag::tunnel_skips) && tunnel_) return true;
    if ((s.flags & step_flag::last_html) && !html_) return true;
    if ((s.flags & step_flag::last_other) && html_) return true;
    return false;
}

bool chain_run::wants_pool(const chain_step& s) const {
    if (s.pool == work_pool::none) return false;
    if (s.pool == work_pool::compute) {
        // A small body is read faster than the work could be handed over.
        if (!response_ || !response_->body || response_->body->size() < compute_body_bytes) return false;
    }
    if (s.engine_present && (!engines_ || !s.engine_present(*engines_))) return false;
    return s.filter->would_pause(engines_, context_, request_, phase_ == step_phase::response ? response_ : nullptr);
}

flt::verdict chain_run::check(const chain_step& s) const {
    switch (phase_) {
        case step_phase::request: return s.filter->check_request(engines_, context_, request_);
        case step_phase::endpoints: return s.filter->check_endpoints(engines_, context_, request_, addresses_);
        case step_phase::response: return s.filter->check_response(engines_, context_, request_, response_);
    }
    return flt::empty_verdict();
}

void chain_run::finish(flt::verdict v) {
    v.debug = std::move(notes_);
    notes_.clear();
    result_ = std::move(v);
    status_ = chain_status::finished;
}

void chain_run::next_step() {
    ++next_;
    status_ = chain_status::running;
}

bool chain_run::book(const chain_step& s, flt::verdict&& v) {
    timings_[s.slot] = static_cast<std::int32_t>(v.elapsed_ms);
    const bool blocked = v.action == flt::action::block;
    if (!v.debug.empty()) {
        perf::filters::scanned(s.slot, blocked ? outcome_blocked : outcome_failed, v.elapsed_ms);
        if (!blocked) warn_failure(s.slot, v.debug);
        add_note(notes_, v.debug);
    } else {
        perf::filters::scanned(s.slot, blocked ? outcome_blocked : outcome_clean, v.elapsed_ms);
    }
    // The YouTube filter's verdict is never the chain's: its headers stay on the request.
    if (s.flags & step_flag::verdict_dropped) return false;
    // The last step's verdict is the chain's, whatever its action: a page the HTML filter rewrote
    // comes back as modify.
    if (!blocked && !(s.flags & last_step)) return false;
    finish(flt::verdict::take(v));
    return true;
}

void chain_run::book_failure(const chain_step& s, std::exception_ptr error) {
    timings_[s.slot] = 0;
    perf::filters::scanned(s.slot, outcome_failed, 0);
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        // A request head whose Host or URL the parser refuses cannot be judged: it leaves the chain
        // for the session's 400 page.
        if (phase_ == step_phase::request && dynamic_cast<const http::protocol_error*>(&e)) {
            notes_.clear();
            result_ = flt::empty_verdict();
            status_ = chain_status::finished;
            throw;
        }
        auto note = exception_note(phase_, e);
        warn_failure(s.slot, note);
        add_note(notes_, note);
    }
}

std::optional<paused_work> chain_run::advance() {
    if (status_ == chain_status::paused) throw std::logic_error("br::chain_run::advance - a step is paused");
    if (status_ != chain_status::running) return std::nullopt;
    const auto& steps = *steps_;
    while (next_ < steps.size()) {
        const auto& s = steps[next_];
        if (step_skipped(s)) {
            ++next_;
            continue;
        }
        // Each step this thread runs, handing its work over included.
        step_probe::timer held;
        if (wants_pool(s)) {
            status_ = chain_status::paused;
            paused_work w;
            w.pool = s.pool;
            w.slot = s.slot;
            w.fail_rule = s.fail_rule;
            // Copies only: the work may run on another thread after this cursor moved on or went away.
            w.work = [filter = s.filter, phase = phase_, engines = engines_, context = context_, request = request_,
                      response = response_, addresses = addresses_]() -> flt::verdict {
                switch (phase) {
                    case step_phase::request: return filter->check_request(engines, context, request);
                    case step_phase::endpoints: return filter->check_endpoints(engines, context, request, addresses);
                    case step_phase::response: return filter->check_response(engines, context, request, response);
                }
                return flt::empty_verdict();
            };
            return w;
        }
        // Made in place: a verdict moved from step to step is three texts copied each time.
        bool failed = false;
        auto v = [&]() -> flt::verdict {
            try {
                return check(s);
            } catch (const std::exception&) {
                failed = true;
                book_failure(s, std::current_exception());
                return {};
            }
        }();
        if (failed) {
            ++next_;
            continue;
        }
        if (book(s, std::move(v))) return std::nullopt;
        ++next_;
    }
    finish(flt::empty_verdict());
    return std::nullopt;
}

void chain_run::resume(flt::verdict v) {
    if (status_ != chain_status::paused) throw std::logic_error("br::chain_run::resume - no step is paused");
    const auto& s = (*steps_)[next_];
    if (book(s, std::move(v))) return;
    next_step();
}

void chain_run::resume(std::exception_ptr error) {
    if (status_ != chain_status::paused) throw std::logic_error("br::chain_run::resume - no step is paused");
    const auto& s = (*steps_)[next_];
    book_failure(s, std::move(error));
    next_step();
}

void chain_run::resume_unavailable(std::string reason) {
    if (status_ != chain_status::paused) throw std::logic_error("br::chain_run::resume - no step is paused");
    const auto& s = (*steps_)[next_];
    if (s.fail_rule) {
        auto v = s.filter->unavailable(std::move(reason));
        v.elapsed_ms = 0;
        if (book(s, std::move(v))) return;
        next_step();
        return;
    }
    // No rule lets this filter's check be left out: the caller answers as its buffering budget does.
    timings_[s.slot] = 0;
    perf::filters::scanned(s.slot, outcome_failed, 0);
    warn_failure(s.slot, reason);
    add_note(notes_, reason);
    status_ = chain_status::no_room;
}

flt::verdict chain_run::run_to_end() {
    run_paused_work(*this);
    return take_result();
}

flt::verdict chain_run::take_result() {
    if (status_ == chain_status::no_room) {
        flt::verdict v;
        v.debug = notes_;
        return v;
    }
    if (status_ != chain_status::finished) throw std::logic_error("br::chain_run::take_result - the chain runs");
    return flt::verdict::take(result_);
}

}  // namespace br
