#include "services/traffic/config/reporter.hpp"

#include "include.core/utility/log/log.hpp"
#include "platform/files/files.hpp"
#include "services/utility/json_record.hpp"

namespace config {

void Options::Dump() const {
    utility::log_line("  Options:");
    utility::logf("    Limit    : {}", Limit);
    utility::logf("    Seconds  : {} sec", Seconds);
    utility::log_line("    YtApiKey : *** masked ***");
    utility::logf("    YtCache  : {}", YtCache);
    utility::logf("    YtLocal  : {}", YtLocal ? "true" : "false");
}

void Reporter::Dump() const {
    utility::log_line("Reporter configuration:");
    utility::logf("  StatsDir   : {}", StatsDir);
    utility::logf("  ReportsDir : {}", ReportsDir);
    history.Dump();
    options.Dump();
}

utility::error LoadReporter(const std::string& path, Reporter& out) {
    Reporter r;
    if (auto e = utility::Deserialize(path, r)) return e;
    r.StatsDir = utility::expand_program_data_folder(r.StatsDir);
    r.ReportsDir = utility::expand_program_data_folder(r.ReportsDir);
    r.options.YtCache = utility::expand_program_data_folder(r.options.YtCache);
    out = std::move(r);
    return {};
}

}  // namespace config
