// sweeperd: deletes the access logs, day databases and report folders that have outlived the
// retention period, one purge per run.
#include <string>

#include "include.core/utility/log/log.hpp"
#include "services/single/single.hpp"
#include "services/traffic/config/purger.hpp"
#include "services/traffic/purger/purger.hpp"
#include "services/utility/program.hpp"

namespace {

utility::error prevent_parallel_run(const config::Purger& c, single::Single& lock) {
    if (auto e = single::prevent_parallel_run("purger", c.StatsDir, lock)) {
        utility::log_line("Another purge action is probably running, exiting...");
        return e;
    }
    return {};
}

utility::error run_purger(const config::Purger& c) {
    utility::log_line("Running purge action...");
    if (auto e = c.Check()) return e;
    single::Single lock;
    if (auto e = prevent_parallel_run(c, lock)) return e;
    if (!c.Enable) {
        utility::log_line("Purger is disabled, nothing to do.");
        return {};
    }
    // Every pass runs even when one before it met a folder it could not list.
    bool clean = purger::LogsPurger(c).Purge();
    clean = purger::StatsPurger(c).Purge() && clean;
    clean = purger::ReportsPurger(c).Purge() && clean;
    if (!clean) return utility::error("Purge action finished with errors");
    utility::log_line("Purge action finished successfully");
    return {};
}

utility::error run(const utility::ActionArgs& args) {
    config::Purger c;
    if (auto e = config::LoadPurger(args.ConfigFile, c)) return e;
    c.Dump();
    if (args.Action == "purge") return run_purger(c);
    return utility::error("Cannot determine action based on " + args.Action);
}

}  // namespace

int main(int argc, char** argv) {
    return utility::run_one_shot(argc, argv, {"sweeperd", "Traffic Purger", "only purge for now", run, nullptr});
}
