#include "libs.core/av/daemon/daemon.hpp"

#include <atomic>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <spdlog/spdlog.h>

#include "include.core/utility/cli/flags.hpp"
#include "include.core/utility/log/log.hpp"
#include "libs.core/av/engine.hpp"
#include "libs.core/av/server/server.hpp"
#include "platform/event_log.hpp"
#include "platform/service.hpp"

namespace fs = std::filesystem;

namespace av::daemon {

namespace {

const char* log_text_of(const std::exception& e) {
    const char* w = e.what();
    return (w && *w) ? w : "<not specifiied>";
}

// The start's progress count of service mode, for the status reports.
std::atomic<std::uint32_t> checkpoint{1};

void report(std::uint32_t state, std::uint32_t check_point = 0, std::uint32_t wait_hint = 0) {
    platform::service::status st;
    st.current_state = state;
    st.check_point = check_point;
    st.wait_hint = wait_hint;
    platform::service::report(st);
}

void check_directory(const std::string& path, const char* name) {
    std::error_code ec;
    const auto st = fs::status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
        throw fs::filesystem_error("config", path, ec);
    if (ec || !fs::is_directory(st))
        throw std::runtime_error(std::string("config - unable to detect the path to ") + name);
}

void banner(const char* line) {
    spdlog::info(">> ");
    spdlog::info(line);
    spdlog::info(">> ");
}

// Folders, configuration, log and the application with its first scanner; the line names the mode.
std::unique_ptr<app> start(bool debug, const char* line, bool service) {
    const config cfg(make_folders(maker, edition, version));
    setup_logging(cfg.logdir, debug);
    banner(line);
    cfg.dump();
    auto application = std::make_unique<app>(cfg);
    if (service) {
        periodic_timer<starting_functor, 1000> reporter;
        application->reload();
    } else {
        application->reload();
    }
    return application;
}

void run_service(bool debug) {
    std::unique_ptr<app> application;
    const auto create = [&] {
        try {
            application = start(debug, ">> kestreld.exe is running as service...", true);
        } catch (const std::exception& e) {
            spdlog::error("cannot create the application, error {}", log_text_of(e));
            application.reset();
            throw;
        }
        spdlog::info("service is running normally");
    };
    const auto reload = [&] {
        spdlog::info("got signal to reload the app, reloading...");
        try {
            application->reload();
            spdlog::info("app is reloaded successfully");
        } catch (const std::exception& e) {
            spdlog::error("cannot reload the application, error {}, will now continue running with *old* configuration",
                          log_text_of(e));
        }
    };
    const auto stop = [&] {
        periodic_timer<stopping_functor, 1000> reporter;
        application.reset();
        banner(">> kestreld.exe is stopped");
    };
    std::exception_ptr failure;
    try {
        failure = platform::service::run(service_name, {create, reload, stop});
    } catch (const std::system_error& e) {
        throw std::runtime_error("run_as_service - StartServiceCtrlDispatcher failed, error: " +
                                 std::to_string(static_cast<unsigned>(e.code().value())));
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

std::string get_known_folder(platform::known_folder id) {
    std::string path = platform::known_folder_path(id);
    if (path.empty()) throw std::runtime_error("get_known_folder - SHGetKnownFolderPath returned empty value");
    return path;
}

folders make_folders(const std::string& maker, const std::string& edition, const std::string& version) {
    folders f;
    f.bin_dir = (fs::path(get_known_folder(platform::known_folder::program_files)) / maker / edition).string();
    f.data_dir =
        (fs::path(get_known_folder(platform::known_folder::program_data)) / maker / edition / version).string();
    return f;
}

config::config(const folders& f) {
    const fs::path var = fs::path(f.data_dir) / "var";
    temp_dir = (var / "temp").string();
    check_directory(temp_dir, "temp_dir");
    logdir = (var / "log").string();
    check_directory(logdir, "logdir");
    dbdir = (var / "spool" / "clamav").string();
    check_directory(dbdir, "dbdir");
    rpc_dir = (var / "run" / "rpc").string();
}

void config::dump() const {
    spdlog::info("configuration");
    spdlog::info("   db dir   : {}", dbdir);
    spdlog::info("   temp dir : {}", temp_dir);
    spdlog::info("   log dir  : {}", logdir);
}

void setup_logging(const std::string& logdir, bool debug) {
    // A new file every day at 02:30; old files are kept. Ended by main_entry's spdlog::shutdown.
    utility::log::set_up({service_name, logdir, 2, "", 0, debug});
}

app::app(const config& cfg) {
    spdlog::info("app is being constructed...");
    std::lock_guard lock(mutex_);
    dbdir_ = cfg.dbdir;
    temp_dir_ = cfg.temp_dir;
    logdir_ = cfg.logdir;
    rpc_dir_ = cfg.rpc_dir;
    av::library_settings settings;
    settings.ddir = dbdir_;
    settings.tdir = temp_dir_;
    settings.phishing = 1;
    settings.phishing_urls = 1;
    settings.official_only = 1;
    settings.bytecode = 1;
    settings.keep_temp = 0;
    settings.force_to_disk = 0;
    settings.all_match = 0;
    settings.scan_archives = 1;
    library_ = av::library_factory::init(settings);
    server_ = av::server_factory::construct(rpc_dir_);
}

app::~app() {
    std::lock_guard lock(mutex_);
    server_.reset();
    av::set_current_scanner(nullptr);
    scanner_.reset();
    library_.reset();
    spdlog::info("app instance is destroyed");
}

void app::reload() {
    std::lock_guard lock(mutex_);
    const std::shared_ptr<av::library> lib = library_;
    auto fresh = av::scanner_factory::construct(lib);
    av::set_current_scanner(fresh);
    scanner_.swap(fresh);
    spdlog::info("app instance has been reloaded");
}

void starting_functor::operator()() const {
    const std::uint32_t next = checkpoint.fetch_add(1) + 1;
    report(platform::service::state_start_pending, next - 1, 3000);
    spdlog::info("service is starting, checkpoint {}", next);
}

void stopping_functor::operator()() const {
    report(platform::service::state_stop_pending, 0, 3000);
    spdlog::info("service is stopping now...");
}

arguments parse_arguments(int argc, char** argv) {
    utility::cli::flag_set flags(service_name);
    flags.add("console", "run in the foreground");
    flags.add("debug", "debug lines in the log");
    flags.find_switches(argc, argv);
    return arguments{flags.given("console"), flags.given("debug")};
}

void run_as_service(bool debug) { run_service(debug); }

void run_as_console(bool debug) {
    std::unique_ptr<app> application;
    try {
        application = start(debug, ">> kestreld.exe is running as console...", false);
    } catch (const std::exception& e) {
        // Once the log exists the failure is in it too; before that only standard error tells.
        if (spdlog::get(service_name)) spdlog::error("cannot create the application, error {}", log_text_of(e));
        throw;
    }
    // SIGINT (Ctrl+C) and SIGTERM take the application down in order; SIGHUP is taken and ignored.
    platform::service::wait_stop_signal();
    application.reset();
    banner(">> kestreld.exe is stopped");
}

std::string fatal_message(const std::exception& e) {
    const char* w = e.what();
    return std::string("main - fatal exception, error: ") + ((w && *w) ? w : "<not specified>") +
           "; application is stopped abnormally.";
}

namespace {

const char* const usage_text =
    "Usage: kestreld [--console] [--debug]\n"
    "The Ostrany antivirus service. Without --console it runs as the service kestreld under a supervisor.\n"
    "  --console\trun in the foreground\n"
    "  --debug\tdebug lines in the log\n"
    "  -h, --help\tthis text\n"
    "  --version\tthe version\n"
    "Other arguments are left alone.\n";

}  // namespace

int main_entry(int argc, char** argv) {
    // Help and the version touch no folder and no log.
    if (auto code = utility::cli::answer(utility::cli::find_request(argc, argv), service_name, usage_text, version))
        return *code;
    // Before any thread exists, so that only the dispatcher (or the console's wait) takes the signals.
    platform::service::block_signals();
    std::string message;
    try {
        const arguments args = parse_arguments(argc, argv);
        if (args.console) run_as_console(args.debug);
        else run_as_service(args.debug);
        spdlog::shutdown();
        return 0;
    } catch (const std::exception& e) {
        message = fatal_message(e);
    }
    spdlog::shutdown();
    std::fputs(message.c_str(), stderr);
    std::fflush(stderr);
    // A supervisor's journal may be all an operator reads of a service that would not start.
    platform::event_log::source(service_name).report(platform::event_log::event_type::error, 0, 1, {message});
    return 1;
}

}  // namespace av::daemon
