#include "include.core/utility/log/log.hpp"

#include <spdlog/async.h>
#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <mutex>

#include "platform/event_log.hpp"

namespace utility::log {

namespace {

// The daily file, with the system log told when the file cannot be written (a full disk): the log
// would otherwise lose the very lines that say what went wrong. Told once, until lines written since
// reach the file again.
class reported_file_sink final : public spdlog::sinks::sink {
public:
    reported_file_sink(std::shared_ptr<spdlog::sinks::daily_file_sink_mt> file, std::string name)
        : file_(std::move(file)), name_(std::move(name)) {}

    void log(const spdlog::details::log_msg& msg) override {
        guarded([&] { file_->log(msg); });
        std::lock_guard lock(mutex_);
        unflushed_ = true;
    }
    void flush() override {
        guarded([&] { file_->flush(); });
        std::lock_guard lock(mutex_);
        // A flush with nothing to write proves nothing about the disk.
        if (unflushed_) failing_ = false;
        unflushed_ = false;
    }
    void set_pattern(const std::string& pattern) override { file_->set_pattern(pattern); }
    void set_formatter(std::unique_ptr<spdlog::formatter> f) override { file_->set_formatter(std::move(f)); }

    const std::shared_ptr<spdlog::sinks::daily_file_sink_mt>& file() const { return file_; }

private:
    // The failure goes on to the logger's own handler, as it did before; only its first of an episode
    // is also told to the system log.
    template <class Write>
    void guarded(Write&& write) {
        try {
            write();
        } catch (const std::exception& e) {
            report(e.what());
            throw;
        }
    }
    void report(const char* what) {
        {
            std::lock_guard lock(mutex_);
            if (failing_) return;
            failing_ = true;
        }
        platform::event_log::source(name_).report(
            platform::event_log::event_type::error, 0, 1,
            {"cannot write the log file " + file_->filename() + ": " + what + "; its lines are lost until it can "
             "be written again"});
    }

    std::shared_ptr<spdlog::sinks::daily_file_sink_mt> file_;
    std::string name_;
    std::mutex mutex_;
    bool failing_ = false;
    bool unflushed_ = false;
};

std::shared_ptr<spdlog::sinks::sink> sink_for(const destination& d) {
    if (!d.folder.empty())
        return std::make_shared<reported_file_sink>(
            std::make_shared<spdlog::sinks::daily_file_sink_mt>(
                (std::filesystem::path(d.folder) / (d.name + ".log")).string(), 2, 30, false, 0),
            d.name);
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
        if (const auto reported = std::dynamic_pointer_cast<reported_file_sink>(sink))
            return std::filesystem::absolute(reported->file()->filename()).lexically_normal().string();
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
