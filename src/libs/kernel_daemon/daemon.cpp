#include "libs/kernel_daemon/daemon.hpp"

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <system_error>

#include <spdlog/spdlog.h>

#include "include.core/utility/cli/flags.hpp"
#include "include.core/utility/json/json.hpp"
#include "include.core/utility/json/place.hpp"
#include "include.core/utility/text/text.hpp"
#include "libs/kernel_app/app.hpp"
#include "libs/kernel_app/folders.hpp"
#include "platform/event_log.hpp"
#include "platform/service.hpp"

namespace fs = std::filesystem;

namespace kernel_daemon {

namespace {

const char* text_of(const std::exception& e) {
    const char* w = e.what();
    return (w && *w) ? w : "<not specified>";
}

// The line before a failure's own text that names the settings file and key it came from (or what
// else is at fault, such as the address a listener could not bind); empty when there is none.
std::string settings_place_line(const std::exception& e) { return utility::json::failure_line(e); }

void log_settings_place(const std::exception& e) {
    const auto line = settings_place_line(e);
    if (!line.empty()) spdlog::error("{}", line);
}

// ASCII letters only, whatever the process locale.
bool starts_with_ignoring_case(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() &&
           utility::text::ascii_lower(text.substr(0, prefix.size())) == utility::text::ascii_lower(prefix);
}

}  // namespace

// Whole-line match of .*"log_level"\s*:\s*(\d+).* written out by hand: std::regex recurses once per
// character and overflows the stack on long lines. As with the pattern, the greedy lead makes the last
// occurrence that fits decide, and the wildcard does not cross a carriage return or line feed.
int debug_flag_of_line(const std::string& line) {
    if (line.find_first_of("\r\n") != std::string::npos) return -1;
    static const std::string key = "\"log_level\"";
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    for (auto at = line.rfind(key); at != std::string::npos; at = at == 0 ? std::string::npos : line.rfind(key, at - 1)) {
        std::size_t i = at + key.size();
        while (i < line.size() && space(line[i])) ++i;
        if (i >= line.size() || line[i] != ':') continue;
        ++i;
        while (i < line.size() && space(line[i])) ++i;
        const std::size_t first = i;
        while (i < line.size() && digit(line[i])) ++i;
        if (i == first) continue;
        return line.compare(first, i - first, "0") == 0 ? 1 : 0;
    }
    return -1;
}

bool debug_flag_of_file(const std::string& path) {
    std::string text;
    // A regular file only (a FIFO here would hang the start), of the size any settings file may have.
    if (!utility::json::read_regular_file(path, text) || text.size() > utility::json::max_contents) return false;
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() > max_logging_line) line = line.substr(0, max_logging_line);
        const int flag = debug_flag_of_line(std::string(line));
        if (flag >= 0) return flag == 1;
    }
    return false;
}

bool read_debug_flag() {
    try {
        return debug_flag_of_file(br::folders::construct().etc + "/logging.json");
    } catch (const std::exception&) {
        return false;
    }
}

bool has_console_flag(int argc, char** argv) {
    utility::cli::flag_set flags(service_name);
    flags.add("console", "run in the foreground");
    flags.find_switches(argc, argv, true);
    return flags.given("console");
}

void clear_temp_folder(const std::string& temp) {
    for (const char* prefix : {"adblock_", "privacy_", "cats_", "custom_"}) {
        const std::string lead = temp + "/" + prefix;
        std::set<std::string> doomed;
        std::error_code ec;
        fs::directory_iterator it(temp, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            std::error_code sec;
            if (!fs::is_directory(it->path(), sec) || sec) continue;  // follows links
            const std::string path = it->path().string();
            if (starts_with_ignoring_case(path, lead)) doomed.insert(path);
        }
        // A link is removed as a link: what it points to is never entered.
        for (const auto& path : doomed) {
            std::error_code rec;
            fs::remove_all(path, rec);
        }
    }
}

void clear_leftovers() {
    const std::string temp = br::folders::construct().var + "/temp";
    try {
        clear_temp_folder(temp);
    } catch (...) {
        // Start-up never ends on a folder it cannot clear.
    }
}

logger::logger(bool debug)
    : log_({"ostranyd", br::folders::construct().var + "/log", 2, "", daemon_log_queue, debug}) {}

std::string daemon_log_path() { return utility::log::daily_file_of("ostranyd"); }

void tell_console(kernel::app& application) {
    std::string text;
    for (const auto& url : application.listening()) text += "Ostrany is listening on " + url + "\n";
    const auto log = daemon_log_path();
    if (!log.empty()) text += "Ostrany writes its daemon log to " + log + "\n";
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

void run_console() {
    spdlog::info("Ostrany {} is starting...", version);
    auto application = kernel::app_factory::construct();
    spdlog::info("Ostrany is started");
    application->reload();
    // Once the proxy can serve: a newcomer sees where to point a browser and where to look.
    tell_console(*application);
    // The console's own Ctrl+C and a supervisor's SIGTERM take the application down in order.
    // A hang-up reloads only the service; said here, so nobody waits for a reload that never comes.
    platform::service::wait_stop_signal([] {
        spdlog::info("console mode ignores the hang-up signal (SIGHUP); restart the proxy to apply new settings");
    });
    application.reset();
}

void create(kernel::app& application) {
    try {
        application.reload();
    } catch (const std::exception& e) {
        log_settings_place(e);
        spdlog::error("unexpected exception during reload, error {}", text_of(e));
        spdlog::info("first time reload failed, application was not fully initialize, stopping...");
        throw;
    }
}

void reload(kernel::app& application) {
    try {
        application.reload();
    } catch (const std::exception& e) {
        log_settings_place(e);
        spdlog::error("unexpected exception during reload, error {}", text_of(e));
        spdlog::info("second+ failed, application continues to run with previous settings");
    }
}

void run_as_service() {
    spdlog::info("Ostrany {} is starting...", version);
    auto application = kernel::app_factory::construct();
    spdlog::info("Ostrany is started");

    std::exception_ptr failure;
    try {
        failure = platform::service::run(service_name, {[&] { create(*application); },
                                                        [&] { reload(*application); }, nullptr});
    } catch (const std::system_error& e) {
        application.reset();
        throw std::runtime_error("run_as_service - StartServiceCtrlDispatcher failed, error: " +
                                 std::to_string(static_cast<unsigned>(e.code().value())));
    }
    application.reset();
    // A service that never became fully initialised ends the process on the fatal path.
    if (failure) std::rethrow_exception(failure);
}

void run(bool debug, bool console) {
    logger log(debug);
    try {
        if (console) run_console();
        else run_as_service();
    } catch (const std::exception& e) {
        log_settings_place(e);
        spdlog::error("unexpected exception in daemon, error {}", text_of(e));
        throw;
    }
}

int main_entry(int argc, char** argv) {
    // Before any thread exists, so that only the dispatcher's wait takes the control signals.
    platform::service::block_signals();
    std::string message;
    std::string place;
    try {
        const bool debug = read_debug_flag();
        if (!debug) clear_leftovers();
        const bool console = has_console_flag(argc, argv);
        run(debug, console);
        spdlog::shutdown();
        return 0;
    } catch (const std::exception& e) {
        message = std::string("main - fatal exception, error: ") + text_of(e) + "; application has stopped abnormally.";
        place = settings_place_line(e);
        if (!place.empty()) place = "main - " + place;
    }
    if (!place.empty()) std::fputs((place + "\n").c_str(), stderr);
    std::fputs(message.c_str(), stderr);
    std::fflush(stderr);
    {
        platform::event_log::source source(service_name);
        if (!place.empty()) source.report(platform::event_log::event_type::error, 0, 1, {place});
        source.report(platform::event_log::event_type::error, 0, 1, {message});
    }
    spdlog::shutdown();
    return 1;
}

}  // namespace kernel_daemon
