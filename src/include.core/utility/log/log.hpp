#pragma once
// The log set-up of every program, the proxy's, its tools' and the background programs': one spdlog
// logger per destination, a daily file or a standard stream, laid out as each program's lines have
// always been. The background programs write their lines through log_line and logf, which go to
// standard error as "YYYY/MM/DD hh:mm:ss <text>" unless the program chose another destination.
#include <fmt/format.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace spdlog {
class logger;
namespace details { class thread_pool; }
namespace sinks { class sink; }
}  // namespace spdlog

namespace utility::log {

struct destination {
    std::string name;  // the logger's name, and the daily file's first part
    // A daily file "<folder>/<name>_YYYY-MM-DD.log", a new one every day at 02:30 and an existing
    // one appended to, flushed every 3 seconds; without a folder the stream, flushed every line.
    std::string folder;
    int stream = 2;       // standard error (2) or standard output (1)
    std::string pattern;  // spdlog's pattern; empty: spdlog's own "[date time.ms] [name] [level] text"
    // Lines that wait for one writer thread of their own, so a slow or stuck file never holds up the
    // thread that logs (an I/O thread, often); when the queue is full the oldest waiting line gives way.
    // 0: every line is written by the thread that logs it.
    std::size_t queue = 0;
    bool debug = false;  // debug lines too
};

// The line layout of the background programs: the local date and time to the second.
inline constexpr const char* seconds_pattern = "%Y/%m/%d %H:%M:%S %v";

// A logger for `d`, not yet the process's default one.
std::shared_ptr<spdlog::logger> make_logger(const destination& d);

// Callers only queue their lines for `pool`'s thread, which writes them to `sink`; when the queue is
// full the oldest waiting line is dropped.
std::shared_ptr<spdlog::logger> queued_logger(const std::string& name, std::shared_ptr<spdlog::sinks::sink> sink,
                                              const std::shared_ptr<spdlog::details::thread_pool>& pool);

// Makes the logger for `d` the process's default one (spdlog::info and the like), found by its name
// too; for a program that ends logging with spdlog::shutdown itself.
void set_up(const destination& d);

// The process's log for as long as it lives: the logger for `d` becomes the default one (spdlog::info
// and the like) and is found by its name; at the end the lines still queued are written and logging
// stops.
class process_log {
public:
    explicit process_log(const destination& d);
    ~process_log();
    process_log(const process_log&) = delete;
    process_log& operator=(const process_log&) = delete;
};

// The file a daily-file logger of that name writes to now, absolute; empty without one.
std::string daily_file_of(const std::string& name);

}  // namespace utility::log

namespace utility {

// One line of a background program, on standard error.
void log_line(std::string_view text);
// The same line on standard output (a program whose lines go there), fd 1; any other fd is standard error.
void log_line_to(int fd, std::string_view text);

template <class... A>
void logf(fmt::format_string<A...> format, A&&... args) {
    log_line(fmt::format(format, std::forward<A>(args)...));
}

}  // namespace utility
