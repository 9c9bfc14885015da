#include "services/utility/program.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>

#include "include.core/utility/log/log.hpp"
#include "platform/service.hpp"
#include "services/build/build.hpp"

namespace utility {

void ActionArgs::Dump() const {
    log_line("Command line arguments:");
    logf("    Product    : {}", Product);
    logf("    Action     : {}", Action);
    logf("    ConfigFile : {}", ConfigFile);
}

std::optional<int> ConstructActionArgs(const std::string& program, const std::string& actions, int argc,
                                       const char* const* argv, ActionArgs& out) {
    cli::flag_set flags(program);
    flags.set_version(build::current().Number());
    flags.add("product", "hv, halvane, ofx, ostrany, bq, brisel");
    flags.add("action", actions);
    flags.add("config", "full path to config file");
    if (auto code = flags.parse(argc, argv)) return code;
    out = ActionArgs{flags.get("config"), flags.get("action"), flags.get("product")};
    return std::nullopt;
}

void begin_program(bool service) {
    if (service) {
        platform::service::block_signals();
    } else {
        ::signal(SIGPIPE, SIG_IGN);
    }
    ::umask(022);
}

namespace {

int guarded(const std::function<int()>& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        log_line(std::string("Fatal error: ") + e.what());
        return 1;
    }
}

}  // namespace

int program_main(const std::function<int()>& body) {
    begin_program(false);
    return guarded(body);
}

int daemon_main(const std::function<int()>& body) {
    begin_program(true);
    return guarded(body);
}

int run_main(const std::function<error()>& body) {
    try {
        if (auto e = body()) {
            log_line("Fatal error: " + e.text());
            return 1;
        }
    } catch (const std::exception& e) {
        log_line(std::string("Fatal error: ") + e.what());
        return 1;
    }
    return 0;
}

std::string missing_config_text() { return "-config is missing: the full path to the config file must be given"; }

int run_one_shot(int argc, char** argv, const one_shot_program& program) {
    return program_main([&] {
        // The command line first: help, the version and a refused command line say nothing else.
        ActionArgs args;
        if (auto code = ConstructActionArgs(program.name, program.actions, argc, argv, args)) return *code;
        log_line(build::starting_line(program.title));
        args.Dump();
        const int code = run_main([&] {
            // Without it the loader would fail on an empty file name, which names nothing.
            if (args.ConfigFile.empty()) return error(missing_config_text());
            return program.action(args);
        });
        if (code != 0) return code;
        if (program.finish) return program.finish();
        log_line(program.title + " is stopped");
        return 0;
    });
}

namespace {

// A start step that failed has logged why; this only carries the failure out of the loop.
struct start_failed : std::exception {};

}  // namespace

int run_service(const std::string& name, const service_steps& steps) {
    platform::service::steps loop;
    loop.start = [&] {
        if (steps.start && !steps.start()) throw start_failed();
    };
    loop.reload = steps.reload;
    loop.stop = steps.stop;
    loop.status_line = steps.status_line;
    const auto failure = platform::service::run(name, loop);
    if (!failure) return 0;
    // A failed step has logged why; any other exception goes on to the program's fatal line.
    try {
        std::rethrow_exception(failure);
    } catch (const start_failed&) {
    }
    return 1;

}

}  // namespace utility
