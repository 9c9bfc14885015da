#include "services/traffic/config/purger.hpp"

#include "include.core/utility/log/log.hpp"
#include "platform/files/files.hpp"
#include "services/utility/json_record.hpp"

namespace config {

void Purger::Dump() const {
    const auto tf = [](bool b) { return b ? "true" : "false"; };
    utility::log_line("  Purger:");
    utility::logf("    Enable        : {}", tf(Enable));
    utility::logf("    RetentionDays : {} days", RetentionDays);
    utility::logf("    PurgeLogs     : {}", tf(PurgeLogs));
    utility::logf("    PurgeReports  : {}", tf(PurgeReports));
    utility::logf("    PurgeStats    : {}", tf(PurgeStats));
    utility::logf("    StatsDir      : {}", StatsDir);
    utility::logf("    ReportsDir    : {}", ReportsDir);
    for (const auto& d : LogDirs) utility::logf("    LogDir        : {}", d);
}

utility::error Purger::Check() const {
    if (RetentionDays < 0)
        return utility::error("retention_days cannot be negative: " + std::to_string(RetentionDays));
    if (StatsDir.empty()) return utility::error("stats_dir cannot be empty");
    if (Enable && PurgeReports && ReportsDir.empty()) return utility::error("reports_dir cannot be empty");
    if (Enable && PurgeLogs) {
        for (const auto& d : LogDirs)
            if (d.empty()) return utility::error("log_dirs cannot hold an empty folder");
    }
    return {};
}

utility::error LoadPurger(const std::string& path, Purger& out) {
    Purger p;
    if (auto e = utility::Deserialize(path, p)) return e;
    p.StatsDir = utility::expand_program_data_folder(p.StatsDir);
    p.ReportsDir = utility::expand_program_data_folder(p.ReportsDir);
    p.LogDirs = utility::expand_program_data_folders(p.LogDirs);
    out = std::move(p);
    return {};
}

}  // namespace config
