#pragma once
// The settings of the traffic purger, read from the top level of its JSON configuration file.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/files/error.hpp"

namespace config {

struct Purger {
    bool Enable = false;
    std::int64_t RetentionDays = 0;  // whole days an item is kept
    bool PurgeLogs = false;
    bool PurgeReports = false;
    bool PurgeStats = false;
    std::string StatsDir;  // the day databases, and the lock file
    std::string ReportsDir;
    std::vector<std::string> LogDirs;

    template <class V> void visit(V& v) {
        v("enable", Enable); v("retention_days", RetentionDays); v("purge_logs", PurgeLogs);
        v("purge_reports", PurgeReports); v("purge_stats", PurgeStats); v("stats_dir", StatsDir);
        v("reports_dir", ReportsDir); v("log_dirs", LogDirs);
    }
    void Dump() const;
    // Settings no run may start with: a negative retention (it would delete today's items), an empty
    // `stats_dir`, and an empty folder of a pass that is enabled (it would name the working folder).
    utility::error Check() const;
};

// Reads the file and expands "%ProgramData%" in `stats_dir`, `reports_dir` and every `log_dirs` folder.
utility::error LoadPurger(const std::string& path, Purger& out);

}  // namespace config
