// mirrord: keeps the installations of a cluster in step. The master serves its configuration
// archives and stores the nodes' logs; a node deploys the master's configuration and uploads its
// logs. Stopped by a terminate or interrupt signal; a hang-up asks for a reload.
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <thread>

#include "services/build/build.hpp"
#include "services/ostrany/cluster/app.hpp"
#include "services/ostrany/cluster/common/log.hpp"
#include "services/ostrany/cluster/config.hpp"
#include "services/utility/signals.hpp"

namespace {

using cluster::common::level;

template <class... A>
void say(level l, fmt::format_string<A...> f, A&&... a) {
    cluster::common::log(l, "", f, std::forward<A>(a)...);
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread exists, so that every stop and reload request waits for the watcher.
    utility::block_signals();
    ::umask(022);
    cluster::common::init_logging();
    const build::Build& b = build::current();
    if (auto code = cluster::init_logger("ostrany", argc, argv)) return *code;
    say(level::info, "Ostrany Sync {} is starting...", b.Number());

    std::unique_ptr<cluster::App> app;
    if (auto e = cluster::NewApp(b, "ostrany", app)) {
        say(level::fatal, "Ostrany Sync cannot start, error: {}", e.text());
        return 1;
    }
    auto signals = utility::NewSignals();
    while (!signals->NeedExit) {
        if (signals->NeedReload) {
            say(level::info, "Got signal to reload configuration, reloading the application...");
            app->Reload();
            signals->NeedReload = false;
            say(level::info, "Configuration reload signal handled successfully.");
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    }
    say(level::info, "Got signal to exit, exiting the application ...");
    app->Stop();
    say(level::info, "Ostrany Sync is stopped");
    return 0;
}
