// updater: one run of the definition updater, started by a scheduler. Every enabled module fetches
// and installs its data; the exit code tells the caller what the proxy must do next: 0 reload its
// filtering services, 5 restart, 10 nothing; 1 when the run could not be made.
#include <optional>
#include <string>

#include "include.core/utility/log/log.hpp"
#include "services/build/build.hpp"
#include "services/install/folders.hpp"
#include "services/updates/config/config.hpp"
#include "services/updates/update/update.hpp"
#include "services/utility/program.hpp"

namespace {

struct Args {
    std::string ProductName;
    bool Debug = false;  // no option sets it; printed only
};

std::optional<int> ConstructArgs(int argc, char** argv, Args& out) {
    utility::cli::flag_set flags("updater");
    flags.set_version(build::current().Number());
    // A scheduler may pass arguments of its own after the options.
    flags.allow_arguments();
    flags.add("product", "ostrany, halvane or pellaro", "ostrany");
    if (auto code = flags.parse(argc, argv)) return code;
    out.ProductName = flags.get("product");
    return std::nullopt;
}

utility::error run(const build::Build& b, const install::Folders& folders, int& result) {
    config::Data data;
    if (auto e = config::NewConfig(b, folders, data)) return e;
    utility::log_line("Running updater ...");
    config::random_delay(data.params.RandomDelay);
    auto updater = update::NewUpdater(data);
    result = updater->Run();
    switch (result) {
        case runners::need_reload:
            utility::log_line("Updater result is need-to-reload, telling caller to reload the services...");
            break;
        case runners::need_restart:
            utility::log_line("Updater result is need-to-restart, telling caller to restart the services...");
            break;
        case runners::up_to_date:
            utility::log_line("Updater result is up-to-date, no need to do anything...");
            break;
        default:
            utility::logf("Updater result is failure, {} module(s) failed and no other module got through, "
                          "telling caller that nothing was updated...",
                          updater->failed());
            break;
    }
    return {};
}

int program(int argc, char** argv) {
    const build::Build& b = build::current();
    Args args;
    if (auto code = ConstructArgs(argc, argv, args)) return *code;
    install::Folders folders;
    if (auto e = install::NewFolders(args.ProductName, folders)) {
        utility::logf("cannot determine path to installation folders, error: {}", e.text());
        return 1;
    }
    utility::log_line(build::starting_line("Definition Updater"));
    utility::logf("command line arguments: {{{} {}}}", args.ProductName, args.Debug ? "true" : "false");
    utility::log_line("detected installation info:");
    utility::logf("    Product : {}", folders.Product);
    utility::logf("    BinDir  : {}", folders.BinDir);
    utility::logf("    DataDir : {}", folders.DataDir);
    int result = runners::up_to_date;
    if (auto e = run(b, folders, result)) {
        utility::log_line("Fatal error: " + e.text());
        return 1;
    }
    utility::log_line("Definition Updater is completed");
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    return utility::program_main([&] { return program(argc, argv); });
}
