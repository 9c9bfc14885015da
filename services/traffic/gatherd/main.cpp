// gatherd: loads the proxy's daily access logs into day databases ("history") or rebuilds the
// real-time database from the newest records ("realtime"), one action per run.
#include <string>

#include "include.core/utility/log/log.hpp"
#include "services/single/single.hpp"
#include "services/traffic/collector/collector.hpp"
#include "services/traffic/config/collector.hpp"
#include "services/utility/program.hpp"

namespace {

utility::error run_history(const config::Collector& c) {
    return single::run_action("history", "collector.history", c.StatsDir, [&](bool& done) {
        if (!c.history.Enable) {
            utility::log_line("History is disabled, nothing to do.");
            done = false;
            return utility::error();
        }
        return collector::HistoryCollector(c).Collect();
    });
}

utility::error run_realtime(const config::Collector& c) {
    return single::run_action("realtime", "collector.realtime", c.StatsDir,
                              [&](bool&) { return collector::RealtimeCollector(c).Collect(); });
}

utility::error run(const std::string& config_file, const std::string& action, const std::string&) {
    config::Collector c;
    if (auto e = config::LoadCollector(config_file, c)) return e;
    c.Dump();
    if (action == "history") return run_history(c);
    if (action == "realtime") return run_realtime(c);
    return utility::error("Cannot determine action based on " + action);
}

}  // namespace

int main(int argc, char** argv) {
    return utility::run_one_shot(argc, argv, {"gatherd", "Traffic Collector", "history, realtime", [](const utility::ActionArgs& args) {
                                                  return run(args.ConfigFile, args.Action, args.Product);
                                              }, nullptr});
}
