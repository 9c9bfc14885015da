#pragma once
// The one skeleton every background program starts through: the signals and umask first, the
// logger (log.hpp), the command line (cli::flag_set), the service loop of the daemons with their readiness and
// reloads, and the way out.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "include.core/utility/cli/flags.hpp"
#include "platform/files/error.hpp"

namespace utility {

// The command line of the one-shot programs that run one action per start.
struct ActionArgs {
    std::string ConfigFile;
    std::string Action;
    std::string Product;

    // "Command line arguments:" and one line for each value.
    void Dump() const;
};

// Defines -product, -action (with `actions` as its help text) and -config and parses the arguments;
// gives an exit code when the program must end now, as cli::flag_set::parse does.
std::optional<int> ConstructActionArgs(const std::string& program, const std::string& actions, int argc,
                                       const char* const* argv, ActionArgs& out);

// First of all in main: SIGPIPE is ignored and files are created with umask 022. A daemon (`service`)
// also blocks the stop and reload signals in every thread, before any thread exists: they wait for
// the service loop's dispatcher, or stay pending until it runs. A one-shot program leaves them as
// they are, so a stop ends its run at once, as a kill would; its files survive either.
void begin_program(bool service);

// A one-shot program's whole run: begin_program, then `body`, whose result is the exit code. An
// exception that escapes it ends the program with "Fatal error: <text>" and exit code 1.
int program_main(const std::function<int()>& body);

// The same for a daemon, whose body runs the service loop (run_service).
int daemon_main(const std::function<int()>& body);

// Runs the body of a program: an error ends the program with "Fatal error: <text>" and exit code 1,
// an escaped exception likewise.
int run_main(const std::function<error()>& body);

// A one-shot program that runs the action its command line names (gatherd, ledgerd, sweeperd,
// sorterd).
struct one_shot_program {
    std::string name;     // on the usage text: "gatherd"
    std::string title;    // "<title> <build> is starting..." first, "<title> is stopped" after a good run
    std::string actions;  // the help text of -action
    // The action; its error ends the program with "Fatal error: <text>" and exit code 1. Actions that
    // must not overlap hold a single::Single for as long as they run.
    std::function<error(const ActionArgs&)> action;
    // After an action without error: the closing lines and the exit code. When not set,
    // "<title> is stopped" and 0.
    std::function<int()> finish;
};

// Parses the command line (help, the version and a refused command line end the program before
// anything is logged), logs the starting line, prints the command line, refuses a missing -config
// and runs the action; gives the exit code.
int run_one_shot(int argc, char** argv, const one_shot_program& program);

// "-config is missing: the full path to the config file must be given"
std::string missing_config_text();

// What a daemon (lookoutd, mirrord) does under the service loop; every step runs on the loop's
// service thread.
struct service_steps {
    // Builds the application; false when it cannot (the step has logged why): the program then
    // reports stopping and exits 1.
    std::function<bool()> start;
    // Once per hang-up; one that arrives during a reload causes another reload after it.
    std::function<void()> reload;
    // After a terminate or interrupt signal: takes the application down.
    std::function<void()> stop;
    // Where the status reports go without NOTIFY_SOCKET: the program's debug lines. Left empty,
    // the process's default spdlog logger at debug level.
    std::function<void(const std::string&)> status_line = {};
};

// The service loop of platform::service with the steps: READY=1 after the start, STOPPING=1 at the
// end (to NOTIFY_SOCKET when it is set); gives the exit code, 0 after a stop.
int run_service(const std::string& name, const service_steps& steps);

}  // namespace utility
