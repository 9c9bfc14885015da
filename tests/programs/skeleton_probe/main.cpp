// Exercises the background programs' skeleton: flags, start-up line, log lines, the lock and the
// fatal path. Actions: "hold" takes the lock `probe` in the -config folder and keeps it until standard
// input closes; "fail" ends with a fatal error; anything else ends cleanly.
#include <unistd.h>

#include <string>

#include "services/build/build.hpp"
#include "services/single/single.hpp"
#include "services/utility/log.hpp"
#include "services/utility/program.hpp"

int main(int argc, char** argv) {
    utility::flag_set flags("skeleton_probe");
    flags.add("product", "hv, halvane, ofx, ostrany, bq, brisel");
    flags.add("action", "hold, fail");
    flags.add("config", "full path to config file");
    utility::log_line(build::starting_line("Skeleton Probe"));
    if (auto code = flags.parse(argc, argv)) return *code;
    utility::log_line("Command line arguments:");
    utility::logf("    Product    : {}", flags.get("product"));
    utility::logf("    Action     : {}", flags.get("action"));
    utility::logf("    ConfigFile : {}", flags.get("config"));
    const int code = utility::run_main([&]() -> utility::error {
        const auto& action = flags.get("action");
        if (action == "fail") return utility::error("Cannot determine action based on " + action);
        if (action == "hold") {
            single::Single lock;
            if (auto e = single::prevent_parallel_run("probe", flags.get("config"), lock)) {
                utility::log_line("Another probe action is probably running, exiting...");
                return e;
            }
            utility::log_line("locked");
            char c;
            while (::read(STDIN_FILENO, &c, 1) > 0) {
            }
            lock.Unlock();
        }
        return {};
    });
    if (code == 0) utility::log_line("Skeleton Probe is stopped");
    return code;
}
