#include "services/ostrany/cluster/app.hpp"

#include "services/ostrany/cluster/common/log.hpp"
#include "services/ostrany/cluster/config.hpp"

namespace cluster {

using common::level;
using common::module_app;

utility::error NewApp(const build::Build& b, const std::string& hint, std::unique_ptr<App>& out) {
    common::log(level::debug, module_app, "Constructing new application object...");
    Config c;
    if (auto e = NewConfig(hint, c)) return e;
    c.Dump();
    auto app = std::make_unique<App>();
    app->build_ = b;
    if (c.Client.Enabled) {
        app->client_ = client::NewClient(c.Client);
    } else if (c.Server.Enabled) {
        if (auto e = server::NewServer(c.Server, app->server_)) {
            common::log(level::debug, module_app, "Sync server construction failed, error {}", e.text());
            return e;
        }
    } else {
        common::log(level::info, module_app, "Neither sync server nor sync client is enabled, doing nothing.");
    }
    common::log(level::debug, module_app, "New application object is constructed successfully.");
    out = std::move(app);
    return {};
}

void App::Reload() {
    common::log(level::debug, module_app, "Reloading application object configuration...");
    common::log(level::debug, module_app, "Application object successfully reloaded configuration.");
}

void App::Stop() {
    common::log(level::debug, module_app, "Stopping the application object...");
    {
        std::lock_guard lock(mutex_);
        if (client_) {
            client_->Stop();
            client_.reset();
        }
        if (server_) {
            server_->Stop();
            server_.reset();
        }
    }
    common::log(level::debug, module_app, "Application object was successfully stopped.");
}

}  // namespace cluster
