// mirrord: keeps the installations of a cluster in step. The master serves its configuration
// archives and stores the nodes' logs; a node deploys the master's configuration and uploads its
// logs. Stopped by a terminate or interrupt signal; a hang-up asks for a reload.
#include <memory>
#include <string>

#include "services/build/build.hpp"
#include "services/ostrany/cluster/app.hpp"
#include "services/ostrany/cluster/common/log.hpp"
#include "services/ostrany/cluster/config.hpp"
#include "services/utility/program.hpp"

namespace {

using cluster::common::level;

template <class... A>
void say(level l, fmt::format_string<A...> f, A&&... a) {
    cluster::common::log(l, "", f, std::forward<A>(a)...);
}

int program(int argc, char** argv) {
    cluster::common::init_logging();
    const build::Build& b = build::current();
    if (auto code = cluster::init_logger("ostrany", argc, argv)) return *code;
    say(level::info, "Ostrany Sync {} is starting...", b.Number());

    std::unique_ptr<cluster::App> app;
    const int code = utility::run_service(
        "mirrord", {[&] {
                        if (auto e = cluster::NewApp(b, "ostrany", app)) {
                            say(level::fatal, "Ostrany Sync cannot start, error: {}", e.text());
                            return false;
                        }
                        return true;
                    },
                    [&] {
                        say(level::info, "Got signal to reload configuration, reloading the application...");
                        app->Reload();
                        say(level::info, "Configuration reload signal handled successfully.");
                    },
                    [&] {
                        say(level::info, "Got signal to exit, exiting the application ...");
                        app->Stop();
                    },
                    [](const std::string& line) { say(level::debug, "{}", line); }});
    if (code != 0) return code;
    say(level::info, "Ostrany Sync is stopped");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return utility::daemon_main([&] { return program(argc, argv); });
}
