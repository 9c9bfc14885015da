#pragma once
// In-process performance counters: counter sets registered by a provider, instances whose values are
// lock-free atomics, and a Prometheus text file that a publisher thread rewrites every few seconds.
// Updates touch only the instance's atomics; registration, listing and publishing take the provider's
// mutex and never run on an update path.
#include <atomic>
#include <utility>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace platform::perf {

enum class counter_type {
    raw32,          // a value
    raw64,          // a 64-bit value
    rate32,         // a running count, read per second
    rate64,         // a running 64-bit count, read per second
    average_timer,  // a sum of durations in microseconds; its count is the base counter after it
    average_base,   // the count of the average just before it, not shown on its own
};

struct counter_info {
    std::uint32_t id;
    counter_type type;
    std::string_view name;
    std::string_view help;  // empty: the counter has none
    // A raw value that tells how things are now (open connections, cache sizes) rather than a count
    // that only grows: published as a gauge.
    bool current = false;
};

// Counter sets are of the single-aggregate kind: instances are aggregates, never summed by the reader.
struct counter_set_info {
    std::string_view guid;  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
    std::string_view name;  // title
    std::string_view help;
    std::span<const counter_info> counters;  // ids run from 1 in this order
};

// The values of one instance of a set. Callable from any thread without a lock; an id outside the set
// is ignored. Each thread that adds keeps its own row of the values, which only it writes: an add is a
// plain load and store, not a locked read-modify-write, and a value is the sum of the rows.
class instance {
public:
    instance(const counter_set_info& set, std::string name, std::uint32_t id);
    instance(const instance&) = delete;
    instance& operator=(const instance&) = delete;
    ~instance();

    // Adds of the calling thread, its row looked up once for all of them: for several counters in a row.
    // Used at once and on that thread only.
    class adder {
    public:
        void add(std::uint32_t counter_id, std::uint64_t n) noexcept {
            if (counter_id < 1 || counter_id > size_) return;
            if (row_) {
                auto& v = row_[counter_id - 1];
                v.store(v.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
            } else {
                base_[counter_id - 1].fetch_add(n, std::memory_order_relaxed);
            }
        }

    private:
        friend class instance;
        adder(std::atomic<std::uint64_t>* row, std::atomic<std::uint64_t>* base, std::size_t size) noexcept
            : row_(row), base_(base), size_(size) {}
        std::atomic<std::uint64_t>* row_;
        std::atomic<std::uint64_t>* base_;
        std::size_t size_;
    };
    adder adds() noexcept { return adder(own_row(), base_.get(), size_); }

    void add(std::uint32_t counter_id, std::uint64_t n) noexcept {
        if (counter_id < 1 || counter_id > size_) return;
        adds().add(counter_id, n);
    }
    // The value becomes n (adds of other threads at the same moment may or may not count).
    void set(std::uint32_t counter_id, std::uint64_t n) noexcept;
    std::uint64_t value(std::uint32_t counter_id) const noexcept;

    const counter_set_info& set_info() const noexcept { return *set_; }
    const std::string& name() const noexcept { return name_; }
    std::uint32_t id() const noexcept { return id_; }

private:
    using row = std::atomic<std::uint64_t>[];
    // The rows of the instances this thread adds to, found without a lock (the instances of one
    // process have neighbouring serials, so they take different slots).
    std::atomic<std::uint64_t>* own_row() noexcept {
        struct slot {
            std::uint64_t serial = 0;
            std::atomic<std::uint64_t>* row = nullptr;
        };
        thread_local slot slots[16];
        slot& s = slots[serial_ % 16];
        if (s.serial != serial_) {
            s.row = find_row();
            s.serial = serial_;
        }
        return s.row;
    }
    std::atomic<std::uint64_t>* find_row() noexcept;

    const counter_set_info* set_;
    std::string name_;
    std::uint32_t id_;
    std::size_t size_;
    std::uint64_t serial_;  // never reused, so a thread's remembered row is never another instance's
    std::unique_ptr<row> base_;  // sets, and adds of a thread that could not get a row
    mutable std::mutex rows_mutex_;
    std::vector<std::pair<std::thread::id, std::unique_ptr<row>>> rows_;
};

// One provider of counter sets. Error results are errno values (0 on success).
// Instances are kept in memory until the provider itself is destroyed, also after their deletion, so
// an update that raced with a deletion writes into memory that is still there.
class provider {
public:
    provider() = default;
    provider(const provider&) = delete;
    provider& operator=(const provider&) = delete;
    ~provider();

    int start(std::string_view guid);
    // Deletes every instance, forgets every set and stops publishing (the published file is removed).
    void stop();
    bool started() const;

    // Checks the template: ids 1..n in order, names unique and non-empty, a base counter right after
    // an average timer and only there, a GUID not registered yet.
    int set_counter_set_info(const counter_set_info& set);
    // Creates the instance (id, name) of a registered set; EEXIST when the set has one with that id.
    int create_instance(std::string_view set_guid, std::string_view name, std::uint32_t id, instance*& out);
    void delete_instance(instance* i);

    // The Prometheus text exposition of every registered set and its live instances.
    std::string render() const;

    // Every value of every live instance.
    struct reading {
        std::string set;  // the set's title
        std::string instance;
        std::uint32_t counter_id;
        std::uint64_t value;
    };
    std::vector<reading> readings() const;
    // Replaces `file` whole with render() (a crash leaves the old or the new file). Returns an error
    // text, "" on success.
    std::string write(const std::filesystem::path& file) const;

    // Rewrites `file` now and then every `interval` on a thread of its own until stop(); creates the
    // file's folder when missing. Failures are logged once per streak; counting goes on regardless.
    void publish(const std::filesystem::path& file, std::chrono::milliseconds interval);

private:
    void stop_publishing();
    void publisher_loop(std::filesystem::path file, std::chrono::milliseconds interval);

    struct registered_set {
        const counter_set_info* info;
        std::vector<instance*> instances;  // live ones
    };

    mutable std::mutex mutex_;
    bool started_ = false;
    std::string guid_;
    std::vector<registered_set> sets_;
    std::vector<std::unique_ptr<instance>> all_instances_;  // live and deleted

    std::mutex publish_mutex_;  // guards the publisher's thread object and its stop flag
    std::condition_variable publish_cv_;
    bool publish_stop_ = false;
    std::thread publisher_;
    std::filesystem::path published_;
};

// A cheap reading of the steady clock for bookkeeping on every connection: the same monotonic time
// base as std::chrono::steady_clock, advancing in steps of the system tick (a few milliseconds).
std::chrono::steady_clock::time_point coarse_steady_now() noexcept;

// "ostrany_" style metric name part: ASCII letters and digits lower-cased, every other run of characters
// one "_", none at either end.
std::string metric_word(std::string_view text);

// The published name of a counter: the set's words, then the counter's without the ones that repeat
// the set's last word, with the suffix its kind takes (cumulative counts end in "_total", sums of
// durations in "_microseconds_total", their counts in "_operations_total"; current values have none).
// A per-second counter keeps its "per second": it is a count of its own, which the reader turns into
// a rate, and a name apart from the count it runs beside.
std::string metric_name(const counter_set_info& set, const counter_info& c);

}  // namespace platform::perf
