#include "services/utility/program.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/variables_map.hpp>

#include <algorithm>
#include <exception>

#include "platform/service.hpp"
#include "services/build/build.hpp"
#include "services/utility/log.hpp"

namespace po = boost::program_options;

namespace utility {

namespace {

void write_stderr(const std::string& s) {
    const char* p = s.data();
    std::size_t left = s.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

void flag_set::add(std::string name, std::string help, std::string default_value) {
    flags_.push_back(flag{std::move(name), std::move(help), std::move(default_value)});
}

const std::string& flag_set::get(const std::string& name) const {
    static const std::string none;
    for (const auto& f : flags_) {
        if (f.name == name) return f.value;
    }
    return none;
}

std::string flag_set::usage() const {
    std::string out = "Usage of " + program_ + ":\n";
    auto sorted = flags_;
    std::sort(sorted.begin(), sorted.end(), [](const flag& a, const flag& b) { return a.name < b.name; });
    for (const auto& f : sorted) {
        out += "  -" + f.name + " string\n    \t" + f.help;
        if (!f.value.empty()) out += " (default \"" + f.value + "\")";
        out += "\n";
    }
    return out;
}

std::optional<int> flag_set::parse(int argc, const char* const* argv) {
    // Options end at "--" or at the first argument that is not one; what follows is left alone.
    int end = 1;
    for (; end < argc; ++end) {
        const std::string_view a = argv[end];
        if (a == "--") break;
        if (a.size() < 2 || a[0] != '-') break;
        std::string_view name = a.substr(a[1] == '-' ? 2 : 1);
        const bool inline_value = name.find('=') != std::string_view::npos;
        name = name.substr(0, name.find('='));
        if (name == "h" || name == "help") continue;
        const bool known = std::any_of(flags_.begin(), flags_.end(), [&](const flag& f) { return f.name == name; });
        if (!known) {
            write_stderr("flag provided but not defined: -" + std::string(name) + "\n" + usage());
            return 2;
        }
        if (!inline_value) {
            if (end + 1 >= argc) {
                write_stderr("flag needs an argument: -" + std::string(name) + "\n" + usage());
                return 2;
            }
            ++end;
        }
    }
    po::options_description desc;
    desc.add_options()("help", "")("h", "");
    for (const auto& f : flags_) desc.add_options()(f.name.c_str(), po::value<std::string>(), f.help.c_str());
    const int style = po::command_line_style::allow_long | po::command_line_style::long_allow_adjacent |
                      po::command_line_style::long_allow_next | po::command_line_style::allow_long_disguise;
    po::variables_map vm;
    try {
        po::store(po::command_line_parser(end, argv).options(desc).style(style).run(), vm);
    } catch (const po::error& e) {
        write_stderr(std::string(e.what()) + "\n" + usage());
        return 2;
    }
    if (vm.count("help") || vm.count("h")) {
        write_stderr(usage());
        return 0;
    }
    for (auto& f : flags_) {
        if (vm.count(f.name)) f.value = vm[f.name].as<std::string>();
    }
    return std::nullopt;
}

void ActionArgs::Dump() const {
    log_line("Command line arguments:");
    logf("    Product    : {}", Product);
    logf("    Action     : {}", Action);
    logf("    ConfigFile : {}", ConfigFile);
}

std::optional<int> ConstructActionArgs(const std::string& program, const std::string& actions, int argc,
                                       const char* const* argv, ActionArgs& out) {
    flag_set flags(program);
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
        log_line(build::starting_line(program.title));
        ActionArgs args;
        if (auto code = ConstructActionArgs(program.name, program.actions, argc, argv, args)) return *code;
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
