// ledgerd: builds the report trees from the collector's day databases ("history": the missing or
// outdated day, month and year trees) or from its real-time database ("realtime"), one action per run.
#include <chrono>
#include <optional>
#include <string>

#include "services/build/build.hpp"
#include "services/single/single.hpp"
#include "services/traffic/config/reporter.hpp"
#include "services/traffic/reporter/reporter.hpp"
#include "services/utility/log.hpp"
#include "services/utility/program.hpp"

namespace {

struct Args {
    std::string ConfigFile;
    std::string Action;
    std::string Product;

    void Dump() const {
        utility::log_line("Command line arguments:");
        utility::logf("    Product    : {}", Product);
        utility::logf("    Action     : {}", Action);
        utility::logf("    ConfigFile : {}", ConfigFile);
    }
};

// The command line; an exit code when the program must end now (help, or a line that does not parse).
std::optional<int> ConstructArgs(int argc, char** argv, Args& out) {
    utility::flag_set flags("ledgerd");
    flags.add("product", "hv, halvane, ofx, ostrany, bq, brisel");
    flags.add("action", "history, realtime");
    flags.add("config", "full path to config file");
    if (auto code = flags.parse(argc, argv)) return code;
    out = Args{flags.get("config"), flags.get("action"), flags.get("product")};
    return std::nullopt;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// An empty folder would put the lock and the trees into the working folder.
utility::error check_folders(const config::Reporter& c, bool reads_stats) {
    if (c.ReportsDir.empty()) return utility::error("reports_dir is empty");
    if (reads_stats && c.StatsDir.empty()) return utility::error("stats_dir is empty");
    return {};
}

utility::error run_history(const config::Reporter& c) {
    const auto start = std::chrono::steady_clock::now();
    utility::log_line("Running history action...");
    if (auto e = check_folders(c, c.history.Enable)) return e;
    single::Single lock;
    if (auto e = single::prevent_parallel_run("reporter.history", c.ReportsDir, lock)) {
        utility::log_line("Another history action is probably running, exiting...");
        return e;
    }
    if (!c.history.Enable) {
        utility::log_line("History is disabled, nothing to do.");
        lock.Unlock();
        return {};
    }
    if (auto e = reporter::HistoryReporter(c).Report()) {
        lock.Unlock();
        return e;
    }
    utility::logf("History action finished successfully, took {:.2f} seconds", seconds_since(start));
    lock.Unlock();
    return {};
}

utility::error run_realtime(const config::Reporter& c) {
    const auto start = std::chrono::steady_clock::now();
    utility::log_line("Running realtime action...");
    if (auto e = check_folders(c, true)) return e;
    single::Single lock;
    if (auto e = single::prevent_parallel_run("reporter.realtime", c.ReportsDir, lock)) {
        utility::log_line("Another realtime action is probably running, exiting...");
        return e;
    }
    if (auto e = reporter::RealtimeReporter(c).Report()) {
        lock.Unlock();
        return e;
    }
    utility::logf("Realtime action finished successfully, took {:.2f} seconds", seconds_since(start));
    lock.Unlock();
    return {};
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
    utility::log_line(build::starting_line("Traffic Reporter"));
    Args args;
    if (auto code = ConstructArgs(argc, argv, args)) return *code;
    args.Dump();
    const int code = utility::run_main([&] { return run(args.ConfigFile, args.Action, args.Product); });
    if (code != 0) return code;
    utility::log_line("Traffic Reporter is stopped");
    return 0;
}
