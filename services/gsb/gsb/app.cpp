#include "services/gsb/gsb/gsb.hpp"
#include "include.core/utility/log/log.hpp"

namespace gsb {

utility::error NewApp(const build::Build& b, const install::Folders& f, const std::string& config_file,
                      std::unique_ptr<App>& out) {
    utility::log_line("Constructing new application object...");
    Config c;
    if (auto e = NewConfig(f.BinDir, f.DataDir, f.Product, f.Display, config_file, c)) return e;
    std::unique_ptr<Checker> checker;
    if (auto e = NewChecker(b, c, checker)) return e;
    std::unique_ptr<Server> server;
    if (auto e = NewServer(c.DaemonAddr, c.DaemonPort, *checker, server)) {
        checker->Close();
        return e;
    }
    auto app = std::make_unique<App>();
    app->build_ = b;
    app->folders_ = f;
    app->config_file_ = config_file;
    app->config_ = std::move(c);
    app->checker_ = std::move(checker);
    app->server_ = std::move(server);
    out = std::move(app);
    utility::log_line("New application object is constructed successfully.");
    return {};
}

void App::Reload() {
    utility::log_line("Reloading application object configuration...");
    Config c;
    if (auto e = NewConfig(folders_.BinDir, folders_.DataDir, folders_.Product, folders_.Display, config_file_, c)) {
        utility::log_line("Application object cannot reload configuration. Error: " + e.text());
        return;
    }
    utility::log_line("New configuration was read successfully, proceeding to reload...");
    if (auto e = checker_->Reload(c)) {
        utility::log_line("Application object cannot reload configuration. Error: " + e.text());
        return;
    }
    // Only the record changes: the checker, its client and the server keep what they were built with.
    config_ = std::move(c);
    utility::log_line("Application object successfully reloaded configuration.");
}

void App::Stop() {
    utility::log_line("Stopping the application object...");
    server_->Shutdown();
    checker_->Close();
    utility::log_line("Application object was successfully stopped.");
}

}  // namespace gsb
