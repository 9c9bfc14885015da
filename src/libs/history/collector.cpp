#include "libs/history/collector.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "include.core/records/flow.hpp"
#include "libs/history/format.hpp"
#include "libs/history/writer.hpp"

namespace history {

namespace {

// Lines held (queued or waiting for a retry) before new ones are dropped, and the bytes they may
// hold: while the disk fails, lines of a few hundred KiB each would otherwise fill 100 000 places.
constexpr std::size_t queue_cap = 100000;
constexpr std::size_t queue_cap_bytes = std::size_t{64} << 20;
constexpr auto idle_poll = std::chrono::milliseconds(500);
constexpr auto retry_pause = std::chrono::milliseconds(500);
// An idle writer is woken early when this many lines wait.
constexpr std::size_t wake_at = 2048;
// Lines are queued packed into texts of about this size (a longer line has one of its own), so a line
// costs a copy and no allocation of its own.
constexpr std::size_t batch_bytes = 64 << 10;
// Written texts kept for new lines; one that grew past twice the batch size is not kept.
constexpr std::size_t spare_batches = 16;

std::int32_t os_thread_id() {
    thread_local const auto id = static_cast<std::int32_t>(::syscall(SYS_gettid));
    return id;
}

// What the texts still take in memory, and how many lines they hold; nothing after every write that succeeded.
std::size_t bytes_of(const std::deque<record>& texts) {
    std::size_t n = 0;
    for (const auto& r : texts) n += r.line.size();
    return n;
}

std::size_t lines_of(const std::deque<record>& texts) {
    std::size_t n = 0;
    for (const auto& r : texts) n += r.lines;
    return n;
}

bool same_date(const local_time& a, const local_time& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day;
}

std::string host_name() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

class collector1 final : public collector {
public:
    explicit collector1(std::string folder) {
        std::lock_guard lock(mutex_);
        hostname_ = host_name();
        stop_ = false;
        thread_ = std::thread([this, folder = std::move(folder)] { thread_main(folder); });
    }

    ~collector1() override {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    void add(std::uint64_t session, const network::flow& flow) override {
        const local_time time = now_local();
        // Formatted in a per-thread scratch text that keeps its room, then copied into the queue's text.
        thread_local std::string scratch;
        scratch.clear();
        format_line(scratch, time, os_thread_id(), hostname_, session, flow);
        scratch += "\r\n";

        std::size_t ended_streak = 0;
        bool started_streak = false;
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            if (queued_lines_ + backlog_ >= queue_cap ||
                queued_bytes_ + backlog_bytes_ + scratch.size() > queue_cap_bytes) {
                started_streak = dropped_ == 0;
                ++dropped_;
            } else {
                ended_streak = dropped_;
                dropped_ = 0;
                text_for(time, scratch.size()).append(scratch);
                queued_bytes_ += scratch.size();
                ++queued_lines_;
                wake = queued_lines_ == wake_at;
            }
        }
        if (wake) wake_.notify_one();
        if (started_streak)
            spdlog::error("history::collector1::add - access log queue is full ({} lines or {} bytes), dropping new lines",
                          queue_cap, queue_cap_bytes);
        if (ended_streak)
            spdlog::error("history::collector1::add - access log queue accepts lines again, {} lines were dropped",
                          ended_streak);
    }

private:
    // The queued text a line of `bytes` at `time` is appended to: the last one while it is of the same
    // date and has room, else a new one (a spare when there is one). Under the lock.
    std::string& text_for(const local_time& time, std::size_t bytes) {
        if (!queue_.empty()) {
            record& last = queue_.back();
            if (same_date(last.time, time) && last.line.size() + bytes <= batch_bytes) {
                ++last.lines;
                return last.line;
            }
        }
        record r{time, {}, 0, 1};
        if (!spares_.empty() && bytes <= batch_bytes) {
            r.line = std::move(spares_.back());
            spares_.pop_back();
        } else {
            r.line.reserve(std::max(bytes, batch_bytes));
        }
        queue_.push_back(std::move(r));
        return queue_.back().line;
    }

    void thread_main(const std::string& folder) {
        for (;;) {
            try {
                if (run(folder)) return;
            } catch (const std::exception& e) {
                spdlog::error("history::collector1::thread_main - ignoring unexpected exception {}", e.what());
            } catch (...) {
                spdlog::error("history::collector1::thread_main - ignoring unexpected exception <not specified>");
            }
        }
    }

    // Returns true when the collector stops and everything that could be written is written.
    bool run(const std::string& folder) {
        std::deque<record> taken;
        for (;;) {
            bool stopping = false;
            {
                std::unique_lock lock(mutex_);
                if (queue_.empty() && pending_.empty() && !stop_) wake_.wait_for(lock, idle_poll);
                stopping = stop_;
                taken.swap(queue_);
                backlog_ += queued_lines_;
                backlog_bytes_ += queued_bytes_;
                queued_lines_ = 0;
                queued_bytes_ = 0;
            }
            if (pending_.empty())
                pending_.swap(taken);
            else
                for (auto& r : taken) pending_.push_back(std::move(r));
            taken.clear();
            bool failed = false;
            if (!pending_.empty()) failed = !write(folder);
            const std::size_t kept_bytes = bytes_of(pending_);
            const std::size_t kept_lines = lines_of(pending_);
            {
                std::lock_guard lock(mutex_);
                backlog_ = kept_lines;
                backlog_bytes_ = kept_bytes;
                for (auto& text : spent_)
                    if (spares_.size() < spare_batches && text.capacity() <= 2 * batch_bytes)
                        spares_.push_back(std::move(text));
            }
            spent_.clear();
            if (stopping) {
                // Lines added while the last batch was written go out too.
                std::unique_lock lock(mutex_);
                if (!queue_.empty() && !failed) continue;
                const std::size_t lost = lines_of(pending_) + lines_of(queue_);
                lock.unlock();
                if (lost)
                    spdlog::error("history::collector1::run - stopping with {} access log lines that could not be written",
                                  lost);
                return true;
            }
            if (failed) {
                std::unique_lock lock(mutex_);
                wake_.wait_for(lock, retry_pause, [this] { return stop_; });
            }
        }
    }

    // Writes the pending lines; false (lines kept for a retry) on a failure, logged once per streak.
    bool write(const std::string& folder) {
        try {
            if (!writer_) writer_.emplace(folder);
            writer_->write_lines(pending_, &spent_);
            if (failing_) {
                failing_ = false;
                spdlog::info("history::collector1::run - access log is written again");
            }
            return true;
        } catch (const std::exception& e) {
            if (!failing_) {
                failing_ = true;
                spdlog::error("history::collector1::run - cannot write the access log, lines are kept and retried: {}",
                              e.what());
            }
            return false;
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = true;
    std::thread thread_;
    std::deque<record> queue_;
    std::vector<std::string> spares_;  // emptied texts with their room
    std::string hostname_;  // set before the writer starts, never changed: read without the lock
    std::size_t queued_lines_ = 0;  // lines in queue_
    std::size_t backlog_ = 0;   // lines the writer holds (taken from the queue, or kept for a retry)
    std::size_t queued_bytes_ = 0;   // bytes of the lines in queue_
    std::size_t backlog_bytes_ = 0;  // bytes of the lines the writer holds
    std::size_t dropped_ = 0;   // lines refused in the current streak of a full queue

    // Writer thread only.
    std::deque<record> pending_;
    std::vector<std::string> spent_;  // texts written, given back as spares
    std::optional<writer> writer_;
    bool failing_ = false;
};

}  // namespace

std::shared_ptr<collector> collector_factory::construct(const std::string& log_folder) {
    if (log_folder.empty()) throw std::runtime_error("history - access log is empty");
    return std::make_shared<collector1>(log_folder);
}

}  // namespace history
