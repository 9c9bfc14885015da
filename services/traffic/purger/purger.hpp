#pragma once
// The retention passes: access logs, day databases and report folders older than `retention_days`
// are deleted, every decision logged. Only entries whose names the listings recognise are touched,
// and links are removed as links, never followed.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "services/traffic/config/purger.hpp"
#include "services/utility/json_record.hpp"

namespace purger {

using Clock = std::function<utility::time_point()>;

enum class Decision { FromTheFuture, Keep, Delete };

struct Judgement {
    Decision decision = Decision::Keep;
    std::int64_t age = 0;  // whole days elapsed since the reference instant; 0 for the future
};

// The age rule. Age is elapsed real time, so a day that summer time shortens still counts as whole
// once its hours have passed; an item exactly `retention_days` old is kept.
Judgement Judge(const utility::time_point& reference, const utility::time_point& now, std::int64_t retention_days);

// Reference instants of a month and a year folder, from local midnight of the period's first day:
// local midnight of its last day.
utility::time_point MonthReference(const utility::time_point& first_day);
utility::time_point YearReference(const utility::time_point& first_day);

// "2026-05-01 00:00:00 +0200 CEST": local date and time, offset and zone abbreviation.
std::string date_text(const utility::time_point& t);

// Each pass holds the settings by reference and logs its own progress. Purge gives false when a
// folder that exists could not be listed (the pass then ends "finished with errors"); a deletion that
// fails is logged and left for the next run.
class Pass {
public:
    explicit Pass(const config::Purger& settings, Clock clock = utility::time_point::now)
        : settings_(settings), clock_(std::move(clock)) {}

protected:
    const config::Purger& settings_;
    Clock clock_;
};

class LogsPurger : public Pass {
public:
    using Pass::Pass;
    [[nodiscard]] bool Purge();
};

class StatsPurger : public Pass {
public:
    using Pass::Pass;
    [[nodiscard]] bool Purge();
};

class ReportsPurger : public Pass {
public:
    using Pass::Pass;
    [[nodiscard]] bool Purge();
};

}  // namespace purger
