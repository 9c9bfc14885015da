// Exercises the background programs' skeleton: flags, start-up line, log lines, the lock, the fatal
// path and the service loop. One-shot actions: "hold" takes the lock `probe` in the -config folder
// and keeps it until standard input closes; "fail" ends with a fatal error; anything else ends
// cleanly. "-action serve" alone runs it as a daemon instead: each reload logs "reload <n> begins",
// waits for one line on standard input and logs "reload <n> ends".
#include <unistd.h>

#include <string>

#include "include.core/utility/log/log.hpp"
#include "services/single/single.hpp"
#include "services/utility/program.hpp"

namespace {

utility::error action(const utility::ActionArgs& args) {
    if (args.Action == "fail") return utility::error("Cannot determine action based on " + args.Action);
    if (args.Action == "hold") {
        // Released by its destructor on the way out.
        single::Single lock;
        if (auto e = single::prevent_parallel_run("probe", args.ConfigFile, lock)) {
            utility::log_line("Another probe action is probably running, exiting...");
            return e;
        }
        utility::log_line("locked");
        char c;
        while (::read(STDIN_FILENO, &c, 1) > 0) {
        }
    }
    return {};
}

bool read_line() {
    char c;
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n <= 0) return false;
        if (c == '\n') return true;
    }
}

int serve() {
    int reloads = 0;
    const int code = utility::run_service("skeleton_probe", {[] {
                                                                 utility::log_line("started");
                                                                 return true;
                                                             },
                                                             [&] {
                                                                 ++reloads;
                                                                 utility::logf("reload {} begins", reloads);
                                                                 read_line();
                                                                 utility::logf("reload {} ends", reloads);
                                                             },
                                                             [] { utility::log_line("stopping"); }});
    utility::logf("stopped after {} reloads", reloads);
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "-action" && std::string(argv[2]) == "serve")
        return utility::daemon_main(serve);
    return utility::run_one_shot(argc, argv, {"skeleton_probe", "Skeleton Probe", "hold, fail, serve", action, nullptr});
}
