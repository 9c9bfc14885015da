#include "include.core/utility/log/log.hpp"

#include <spdlog/async.h>
#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>

namespace utility::log {

namespace {

std::shared_ptr<spdlog::sinks::sink> sink_for(const destination& d) {
    if (!d.folder.empty())
        return std::make_shared<spdlog::sinks::daily_file_sink_mt>(
            (std::filesystem::path(d.folder) / (d.name + ".log")).string(), 2, 30, false, 0);
    if (d.stream == 1) return std::make_shared<spdlog::sinks::stdout_sink_mt>();
    return std::make_shared<spdlog::sinks::stderr_sink_mt>();
}

void start(const destination& d) {
    auto l = make_logger(d);
    spdlog::set_default_logger(l);
    if (d.debug) spdlog::set_level(spdlog::level::debug);
    if (!d.folder.empty()) spdlog::flush_every(std::chrono::seconds(3));
}

}  // namespace

std::shared_ptr<spdlog::logger> queued_logger(const std::string& name, std::shared_ptr<spdlog::sinks::sink> sink,
                                              const std::shared_ptr<spdlog::details::thread_pool>& pool) {
    return std::make_shared<spdlog::async_logger>(name, std::move(sink), pool,
                                                  spdlog::async_overflow_policy::overrun_oldest);
}

std::shared_ptr<spdlog::logger> make_logger(const destination& d) {
    auto sink = sink_for(d);
    std::shared_ptr<spdlog::logger> l;
    if (d.queue > 0) {
        // The writer thread is the pool's one thread.
        spdlog::init_thread_pool(d.queue, 1);
        l = queued_logger(d.name, std::move(sink), spdlog::thread_pool());
    } else {
        l = std::make_shared<spdlog::logger>(d.name, std::move(sink));
    }
    if (!d.pattern.empty()) l->set_pattern(d.pattern);
    l->set_level(d.debug ? spdlog::level::debug : spdlog::level::info);
    if (d.folder.empty()) l->flush_on(spdlog::level::trace);
    return l;
}

process_log::process_log(const destination& d) { start(d); }

process_log::~process_log() {
    // Ends the flusher and the writer thread, which writes what is queued first.
    spdlog::shutdown();
}

void set_up(const destination& d) { start(d); }

std::string daily_file_of(const std::string& name) {
    const auto l = spdlog::get(name);
    if (!l) return {};
    for (const auto& sink : l->sinks())
        if (const auto daily = std::dynamic_pointer_cast<spdlog::sinks::daily_file_sink_mt>(sink))
            return std::filesystem::absolute(daily->filename()).lexically_normal().string();
    return {};
}

}  // namespace utility::log

namespace utility {

namespace {

// The background programs' own loggers, apart from the process's default one; never destroyed, so
// a line logged while the process ends still finds its logger.
spdlog::logger& lines_on(int fd) {
    static auto* const out = new std::shared_ptr<spdlog::logger>(
        log::make_logger({"lines", "", 1, log::seconds_pattern}));
    static auto* const err = new std::shared_ptr<spdlog::logger>(
        log::make_logger({"lines", "", 2, log::seconds_pattern}));
    return fd == 1 ? **out : **err;
}

}  // namespace

void log_line(std::string_view text) { log_line_to(2, text); }

void log_line_to(int fd, std::string_view text) {
    // A line that brings its own line end gets no second one.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    lines_on(fd).log(spdlog::level::info, spdlog::string_view_t(text.data(), text.size()));
}

}  // namespace utility
