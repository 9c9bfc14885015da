#pragma once
// The reporters of `ledgerd`: on each run they choose the report trees to build, build each one under
// "<name>.temp" and put it in place only once it is complete. The history action builds the day
// trees, then the months merged from them, then the years merged from the months; the real-time
// action rebuilds the one `realtime` tree.
//
// Putting a tree in place flushes it to the disk, exchanges it with the old tree in one step and only
// then removes the old one, so a reader finds the old tree or the new one, never none; when the
// exchange fails the old tree stays.
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "platform/files/error.hpp"
#include "services/traffic/config/reporter.hpp"
#include "services/traffic/sstore/sstore.hpp"

namespace reporter {

// The current time; the tests give a fixed one.
using clock = std::function<std::time_t()>;
std::time_t system_now();

// A tree is valid when its folder holds every entry its kind needs (a file or a folder of the name).
bool isValidDayFolder(const std::string& folder);
bool isValidMonthFolder(const std::string& folder);  // ... and days.json
bool isValidYearFolder(const std::string& folder);   // ... and months.json

// The date lies on the current local calendar day.
bool fromToday(std::time_t date, std::time_t now);
// The date lies before the current local time moved back by one calendar day.
bool beforeOneDayBack(std::time_t date, std::time_t now);
// `a` was modified after `b`; false when `a` is missing, true when only `b` is.
bool modifiedAfter(const std::string& a, const std::string& b);

// The rebuild rules. A day tree (not today's) is left alone when it is valid, its date lies at least a
// calendar day back and its database is not newer than its generated.json. A month (year) tree is left
// alone when it is valid, its bookkeeping file lists exactly the days (months) available now and none
// of their trees' generated.json is newer than its own. A tree whose generated.json is dated after the
// clock's time is always rebuilt.
bool dayIsCurrent(const std::string& folder, const std::string& database, std::time_t date, std::time_t now);
bool periodIsCurrent(const std::string& folder, bool valid, const std::vector<std::string>& reported,
                     const std::vector<std::string>& available, const std::vector<std::string>& sub_folders);

// Flushes the finished tree `temp`, exchanges it with `target` and removes the old tree. On failure
// `temp` is removed and `target` is as it was.
utility::error put_in_place(const std::string& temp, const std::string& target);

// The bookkeeping files of a month (year) tree: a missing, unreadable or invalid file is an empty list.
std::vector<std::string> loadReported(const std::string& folder, const char* file);
utility::error saveReported(const std::string& folder, const char* file, const std::vector<std::string>& items);

class DayReporter {
public:
    explicit DayReporter(const config::Reporter& c, clock now = system_now) : c_(c), now_(std::move(now)) {}
    // A failed listing of the stats folder is returned, and after the loop a day tree that could not
    // be written; a day that fails otherwise is logged and left to the next run.
    utility::error Report() const;

private:
    // Only a tree that could not be written is returned; the day's other failures are logged.
    utility::error generate(const sstore::File& f) const;
    const config::Reporter& c_;
    clock now_;
};

class MonthReporter {
public:
    explicit MonthReporter(const config::Reporter& c) : c_(c) {}
    utility::error Report() const;

private:
    const config::Reporter& c_;
};

class YearReporter {
public:
    explicit YearReporter(const config::Reporter& c) : c_(c) {}
    utility::error Report() const;

private:
    const config::Reporter& c_;
};

// Days, then months, then years; the first error ends the run.
class HistoryReporter {
public:
    explicit HistoryReporter(const config::Reporter& c, clock now = system_now) : c_(c), now_(std::move(now)) {}
    utility::error Report() const;

private:
    const config::Reporter& c_;
    clock now_;
};

class RealtimeReporter {
public:
    explicit RealtimeReporter(const config::Reporter& c) : c_(c) {}
    utility::error Report() const;

private:
    const config::Reporter& c_;
};

}  // namespace reporter
