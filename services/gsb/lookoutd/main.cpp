// lookoutd: answers the proxy's URL checks over local HTTP from a local Safe Browsing database.
// Stopped by a terminate or interrupt signal; a hang-up re-reads the configuration.
#include <memory>
#include <optional>
#include <string>

#include "include.core/utility/log/log.hpp"
#include "services/build/build.hpp"
#include "services/gsb/gsb/gsb.hpp"
#include "services/install/folders.hpp"
#include "services/utility/program.hpp"

namespace {

struct Args {
    std::string ConfigFile;
    std::string ProductName;
};

std::optional<int> ConstructArgs(int argc, char** argv, Args& out) {
    utility::cli::flag_set flags("lookoutd");
    flags.set_version(build::current().Number());
    flags.add("product", "ostrany or halvane", "ostrany");
    flags.add("config", "full path to config file");
    if (auto code = flags.parse(argc, argv)) return code;
    out = Args{flags.get("config"), flags.get("product")};
    return std::nullopt;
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
    // The installation's own file when the starter names none.
    if (args.ConfigFile.empty()) args.ConfigFile = folders.DataDir + "/etc/lookoutd.json";
    utility::logf("Safe Browsing Daemon {} is starting...", b.Number());
    utility::logf("Command line arguments: {{{} {}}}", args.ConfigFile, args.ProductName);
    utility::log_line("Detected installation info:");
    utility::logf("\tProduct : {}", folders.Product);
    utility::logf("\tBinDir  : {}", folders.BinDir);
    utility::logf("\tDataDir : {}", folders.DataDir);

    std::unique_ptr<gsb::App> app;
    const int code = utility::run_service(
        "lookoutd", {[&] {
                         if (auto e = gsb::NewApp(b, folders, args.ConfigFile, app)) {
                             utility::log_line("Safe Browsing Daemon cannot start, error: " + e.text());
                             return false;
                         }
                         return true;
                     },
                     [&] {
                         utility::log_line("Got signal to reload configuration, reloading the application...");
                         app->Reload();
                         utility::log_line("Configuration reload signal handled successfully.");
                     },
                     [&] {
                         utility::log_line("Got signal to exit, exiting the application ...");
                         app->Stop();
                     }});
    if (code != 0) return code;
    utility::log_line("Safe Browsing Daemon is stopped");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return utility::daemon_main([&] { return program(argc, argv); });
}
