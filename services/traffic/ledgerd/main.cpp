// ledgerd: builds the report trees from the collector's day databases ("history": the missing or
// outdated day, month and year trees) or from its real-time database ("realtime"), one action per run.
#include <string>

#include "include.core/utility/log/log.hpp"
#include "services/single/single.hpp"
#include "services/traffic/config/reporter.hpp"
#include "services/traffic/reporter/reporter.hpp"
#include "services/utility/program.hpp"

namespace {

// An empty folder would put the lock and the trees into the working folder.
utility::error check_folders(const config::Reporter& c, bool reads_stats) {
    if (c.ReportsDir.empty()) return utility::error("reports_dir is empty");
    if (reads_stats && c.StatsDir.empty()) return utility::error("stats_dir is empty");
    return {};
}

utility::error run_history(const config::Reporter& c) {
    if (auto e = check_folders(c, c.history.Enable)) return e;
    return single::run_action("history", "reporter.history", c.ReportsDir, [&](bool& done) {
        if (!c.history.Enable) {
            utility::log_line("History is disabled, nothing to do.");
            done = false;
            return utility::error();
        }
        return reporter::HistoryReporter(c).Report();
    });
}

utility::error run_realtime(const config::Reporter& c) {
    if (auto e = check_folders(c, true)) return e;
    return single::run_action("realtime", "reporter.realtime", c.ReportsDir,
                              [&](bool&) { return reporter::RealtimeReporter(c).Report(); });
}

utility::error run(const std::string& config_file, const std::string& action, const std::string&) {
    config::Reporter c;
    if (auto e = config::LoadReporter(config_file, c)) return e;
    c.Dump();
    if (action == "history") return run_history(c);
    if (action == "realtime") return run_realtime(c);
    return utility::error("Cannot determine action based on " + action);
}

}  // namespace

int main(int argc, char** argv) {
    return utility::run_one_shot(argc, argv, {"ledgerd", "Traffic Reporter", "history, realtime", [](const utility::ActionArgs& args) {
                                                  return run(args.ConfigFile, args.Action, args.Product);
                                              }, nullptr});
}
