#include "libs.core/av/daemon/daemon.hpp"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/spdlog.h>

#include "libs.core/av/engine.hpp"
#include "libs.core/av/server/server.hpp"
#include "platform/event_log.hpp"
#include "platform/events.hpp"
#include "platform/service.hpp"

namespace fs = std::filesystem;

namespace av::daemon {

namespace {

const char* log_text_of(const std::exception& e) {
    const char* w = e.what();
    return (w && *w) ? w : "<not specifiied>";
}

// Service-mode state shared by the dispatcher's handler, the service main and the status timers.
struct service_state {
    bool debug = false;
    platform::event_group group;
    // Used as auto-reset events: the service main resets the one it takes.
    platform::manual_event stop{group, false};
    platform::manual_event reload{group, false};
    std::uintptr_t status_handle = 0;
    std::atomic<std::uint32_t> checkpoint{1};
    std::exception_ptr failure;
};

service_state* current = nullptr;

void report(std::uint32_t state, std::uint32_t checkpoint = 0, std::uint32_t wait_hint = 0,
            std::uint32_t exit_code = 0) {
    platform::service::status st;
    st.current_state = state;
    st.controls_accepted = state == platform::service::state_running ? platform::service::control_stop : 0;
    st.check_point = checkpoint;
    st.wait_hint = wait_hint;
    st.win32_exit_code = exit_code;
    platform::service::set_status(current->status_handle, st);
}

void check_directory(const std::string& path, const char* name) {
    std::error_code ec;
    const auto st = fs::status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
        throw fs::filesystem_error("config", path, ec);
    if (ec || !fs::is_directory(st))
        throw std::runtime_error(std::string("config - unable to detect the path to ") + name);
}

std::uint32_t control_handler(std::uint32_t control, std::uint32_t, void*, void*) {
    if (!current) return 0;
    if (control == platform::service::control_stop) current->stop.set();
    else if (control == platform::service::control_reload) current->reload.set();
    return 0;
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

void service_main(int, char**) {
    current->status_handle = platform::service::register_control_handler(service_name, control_handler, nullptr);
    if (current->status_handle == 0) {
        current->failure = std::make_exception_ptr(std::runtime_error("panic: RegisterServiceCtrlHandlerEx failed"));
        return;
    }
    std::unique_ptr<app> application;
    try {
        application = start(current->debug, ">> kestreld.exe is running as service...", true);
    } catch (const std::exception& e) {
        spdlog::error("cannot create the application, error {}", log_text_of(e));
        application.reset();
        // The supervisor learns that the service ends; the process exits 1.
        report(platform::service::state_stopped, 0, 0, 1);
        current->failure = std::current_exception();
        return;
    }
    report(platform::service::state_running);
    spdlog::info("service is running normally");

    platform::manual_event* watched[] = {&current->stop, &current->reload};
    // A pending stop wins over a pending reload.
    while (platform::wait_for_any(current->group, watched, 2) != 0) {
        current->reload.reset();
        spdlog::info("got signal to reload the app, reloading...");
        try {
            application->reload();
            spdlog::info("app is reloaded successfully");
        } catch (const std::exception& e) {
            spdlog::error("cannot reload the application, error {}, will now continue running with *old* configuration",
                          log_text_of(e));
        }
    }
    current->stop.reset();
    {
        periodic_timer<stopping_functor, 1000> reporter;
        application.reset();
        banner(">> kestreld.exe is stopped");
    }
    report(platform::service::state_stopped);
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
    // A new file every day at 02:30; old files are kept.
    auto sink = std::make_shared<spdlog::sinks::daily_file_sink_mt>((fs::path(logdir) / "kestreld.log").string(), 2,
                                                                    30, false, 0);
    auto log = std::make_shared<spdlog::logger>(service_name, std::move(sink));
    spdlog::set_default_logger(log);
    if (debug) spdlog::set_level(spdlog::level::debug);
    spdlog::flush_every(std::chrono::seconds(3));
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
    const std::uint32_t checkpoint = current->checkpoint.fetch_add(1) + 1;
    report(platform::service::state_start_pending, checkpoint - 1, 3000);
    spdlog::info("service is starting, checkpoint {}", checkpoint);
}

void stopping_functor::operator()() const {
    report(platform::service::state_stop_pending, 0, 3000);
    spdlog::info("service is stopping now...");
}

arguments parse_arguments(int argc, char** argv) {
    arguments a;
    for (int i = 0; i < argc; ++i) {
        if (!argv[i]) continue;
        const std::string arg = argv[i];
        if (arg == "--console") a.console = true;
        else if (arg == "--debug") a.debug = true;
    }
    return a;
}

void run_as_service(bool debug) {
    service_state state;
    state.debug = debug;
    current = &state;
    int error = 0;
    const bool ok = platform::service::start_dispatcher({service_name, service_main}, error);
    current = nullptr;
    if (!ok)
        throw std::runtime_error("run_as_service - StartServiceCtrlDispatcher failed, error: " +
                                 std::to_string(static_cast<unsigned>(error)));
    if (state.failure) std::rethrow_exception(state.failure);
}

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
    for (;;) {
        const auto sig = platform::service::wait_signal(std::chrono::milliseconds(500));
        if (sig && (*sig == SIGINT || *sig == SIGTERM)) break;
    }
    application.reset();
    banner(">> kestreld.exe is stopped");
}

std::string fatal_message(const std::exception& e) {
    const char* w = e.what();
    return std::string("main - fatal exception, error: ") + ((w && *w) ? w : "<not specified>") +
           "; application is stopped abnormally.";
}

int main_entry(int argc, char** argv) {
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
