#include "platform/perf.hpp"

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include <time.h>

#include <spdlog/spdlog.h>

#include "platform/files/files.hpp"

namespace platform::perf {

namespace {

bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

const char* type_word(const counter_info& c) { return c.current ? "gauge" : "counter"; }

bool is_raw(counter_type t) { return t == counter_type::raw32 || t == counter_type::raw64; }

std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> out;
    const std::string joined = metric_word(text);
    std::size_t start = 0;
    while (start < joined.size()) {
        const auto end = joined.find('_', start);
        out.push_back(joined.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// The counter's name without its parenthesised unit: "(ms)" would misname a sum kept in microseconds.
std::string without_parentheses(std::string_view text) {
    std::string out;
    int depth = 0;
    for (char c : text) {
        if (c == '(') ++depth;
        else if (c == ')' && depth > 0) --depth;
        else if (depth == 0) out += c;
    }
    return out;
}

void append_escaped_help(std::string& out, std::string_view text) {
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
}

void append_escaped_label(std::string& out, std::string_view text) {
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
}

}  // namespace

std::string metric_name(const counter_set_info& set, const counter_info& c) {
    const std::string prefix = metric_word(set.name);
    const auto set_words = words_of(set.name);
    const std::string last = set_words.empty() ? std::string() : set_words.back();
    auto words = words_of(without_parentheses(c.name));
    // "Client Requests" in the client set, "Auth Labels" in the authentication set: the set says it.
    auto repeats = [&](const std::string& w) {
        return !last.empty() && w.size() >= 3 && last.compare(0, w.size(), w) == 0;
    };
    while (words.size() > 1 && repeats(words.front())) words.erase(words.begin());
    auto drop = [&](std::initializer_list<const char*> doomed) {
        std::erase_if(words, [&](const std::string& w) {
            for (const char* d : doomed)
                if (w == d) return true;
            return false;
        });
    };
    std::string suffix;
    switch (c.type) {
    case counter_type::average_timer:
        drop({"average"});
        suffix = "microseconds_total";
        break;
    case counter_type::average_base:
        drop({"average", "time"});
        suffix = "operations_total";
        break;
    case counter_type::rate32:
    case counter_type::rate64:
        suffix = "total";
        break;
    default:
        if (!c.current) {
            // "Client Requests Total", "DNS Request Count": the suffix says it once.
            if (words.size() > 1 && (words.back() == "total" || words.back() == "count")) words.pop_back();
            suffix = "total";
        }
        break;
    }
    std::string out = prefix;
    for (const auto& w : words) out += "_" + w;
    if (!suffix.empty()) out += "_" + suffix;
    return out;
}

std::string metric_word(std::string_view text) {
    std::string out;
    bool gap = false;
    for (char c : text) {
        if (is_alnum(c)) {
            if (gap && !out.empty()) out += '_';
            gap = false;
            out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        } else {
            gap = true;
        }
    }
    return out;
}

std::chrono::steady_clock::time_point coarse_steady_now() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                        std::chrono::nanoseconds(ts.tv_nsec)));
}

namespace {
std::atomic<std::uint64_t> last_instance_serial{0};

std::unique_ptr<std::atomic<std::uint64_t>[]> zeroed_row(std::size_t n) {
    auto r = std::make_unique<std::atomic<std::uint64_t>[]>(n);
    for (std::size_t i = 0; i < n; ++i) r[i].store(0, std::memory_order_relaxed);
    return r;
}
}  // namespace

instance::instance(const counter_set_info& set, std::string name, std::uint32_t id)
    : set_(&set), name_(std::move(name)), id_(id), size_(set.counters.size()),
      serial_(last_instance_serial.fetch_add(1, std::memory_order_relaxed) + 1), base_(zeroed_row(size_)) {}

instance::~instance() = default;

std::atomic<std::uint64_t>* instance::find_row() noexcept {
    const auto me = std::this_thread::get_id();
    std::lock_guard lock(rows_mutex_);
    for (auto& [thread, r] : rows_)
        if (thread == me) return r.get();
    try {
        rows_.emplace_back(me, zeroed_row(size_));
        return rows_.back().second.get();
    } catch (...) {
        return nullptr;
    }
}

void instance::set(std::uint32_t counter_id, std::uint64_t n) noexcept {
    if (counter_id < 1 || counter_id > size_) return;
    const std::size_t i = counter_id - 1;
    std::lock_guard lock(rows_mutex_);
    std::uint64_t rows = 0;
    for (const auto& entry : rows_) rows += entry.second[i].load(std::memory_order_relaxed);
    base_[i].store(n - rows, std::memory_order_relaxed);  // unsigned: the sum wraps back to n
}

std::uint64_t instance::value(std::uint32_t counter_id) const noexcept {
    if (counter_id < 1 || counter_id > size_) return 0;
    const std::size_t i = counter_id - 1;
    std::lock_guard lock(rows_mutex_);
    std::uint64_t v = base_[i].load(std::memory_order_relaxed);
    for (const auto& entry : rows_) v += entry.second[i].load(std::memory_order_relaxed);
    return v;
}

provider::~provider() { stop(); }

int provider::start(std::string_view guid) {
    std::lock_guard lock(mutex_);
    if (started_) return EALREADY;
    if (guid.empty()) return EINVAL;
    started_ = true;
    guid_ = std::string(guid);
    return 0;
}

bool provider::started() const {
    std::lock_guard lock(mutex_);
    return started_;
}

void provider::stop() {
    stop_publishing();
    std::lock_guard lock(mutex_);
    sets_.clear();
    started_ = false;
    guid_.clear();
}

int provider::set_counter_set_info(const counter_set_info& set) {
    std::lock_guard lock(mutex_);
    if (!started_) return ENODEV;
    if (set.guid.empty() || set.name.empty() || set.counters.empty()) return EINVAL;
    std::set<std::string> names;
    for (const auto& r : sets_) {
        if (r.info->guid == set.guid) return EEXIST;
        for (const auto& c : r.info->counters) names.insert(metric_name(*r.info, c));
    }
    if (metric_word(set.name).empty()) return EINVAL;
    for (std::size_t i = 0; i < set.counters.size(); ++i) {
        const auto& c = set.counters[i];
        if (c.id != i + 1) return EINVAL;
        if (metric_word(c.name).empty()) return EINVAL;
        if (c.current && !is_raw(c.type)) return EINVAL;
        if (!names.insert(metric_name(set, c)).second) return EINVAL;
        const bool after_timer = i > 0 && set.counters[i - 1].type == counter_type::average_timer;
        if ((c.type == counter_type::average_base) != after_timer) return EINVAL;
    }
    sets_.push_back(registered_set{&set, {}});
    return 0;
}

int provider::create_instance(std::string_view set_guid, std::string_view name, std::uint32_t id, instance*& out) {
    out = nullptr;
    std::lock_guard lock(mutex_);
    if (!started_) return ENODEV;
    auto it = std::find_if(sets_.begin(), sets_.end(), [&](const registered_set& r) { return r.info->guid == set_guid; });
    if (it == sets_.end()) return ENOENT;
    for (const instance* i : it->instances)
        if (i->id() == id) return EEXIST;
    all_instances_.push_back(std::make_unique<instance>(*it->info, std::string(name), id));
    out = all_instances_.back().get();
    it->instances.push_back(out);
    return 0;
}

void provider::delete_instance(instance* i) {
    if (!i) return;
    std::lock_guard lock(mutex_);
    for (auto& r : sets_) std::erase(r.instances, i);
}

std::vector<provider::reading> provider::readings() const {
    std::lock_guard lock(mutex_);
    std::vector<reading> out;
    for (const auto& r : sets_)
        for (const instance* i : r.instances)
            for (const auto& c : r.info->counters) out.push_back({std::string(r.info->name), i->name(), c.id, i->value(c.id)});
    return out;
}

std::string provider::render() const {
    std::lock_guard lock(mutex_);
    std::string out;
    out.reserve(64 * 1024);
    for (const auto& r : sets_) {
        const auto& set = *r.info;
        out += "# ";
        out += set.name;
        out += ' ';
        out += set.guid;
        if (!set.help.empty()) {
            out += ": ";
            append_escaped_help(out, set.help);
        }
        out += '\n';
        for (const auto& c : set.counters) {
            const std::string name = metric_name(set, c);
            // The counter's own name and id, as a performance monitor lists them.
            out += "# counter " + std::to_string(c.id) + " \"";
            append_escaped_label(out, c.name);
            out += "\"\n";
            if (!c.help.empty()) {
                out += "# HELP " + name + ' ';
                append_escaped_help(out, c.help);
                out += '\n';
            }
            out += "# TYPE " + name + ' ' + type_word(c) + '\n';
            for (const instance* i : r.instances) {
                out += name;
                out += "{instance=\"";
                append_escaped_label(out, i->name());
                out += "\",counter_id=\"" + std::to_string(c.id) + '"';
                if (c.type == counter_type::average_timer) out += ",unit=\"microseconds\"";
                out += "} " + std::to_string(i->value(c.id)) + '\n';
            }
        }
    }
    return out;
}

std::string provider::write(const std::filesystem::path& file) const {
    // Readable by all, as the counters always were.
    if (auto e = utility::write_file_atomic(file.string(), render(), 0666)) return "cannot " + e.text();
    return "";
}

void provider::publish(const std::filesystem::path& file, std::chrono::milliseconds interval) {
    stop_publishing();
    std::lock_guard lock(publish_mutex_);
    publish_stop_ = false;
    published_ = file;
    publisher_ = std::thread([this, file, interval] { publisher_loop(file, interval); });
}

void provider::publisher_loop(std::filesystem::path file, std::chrono::milliseconds interval) {
    bool failing = false;
    std::unique_lock lock(publish_mutex_);
    while (!publish_stop_) {
        lock.unlock();
        std::string error;
        std::error_code ec;
        if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
        error = write(file);
        if (!error.empty() && !failing)
            spdlog::warn("perf - cannot publish performance counters, {}", error);
        else if (error.empty() && failing)
            spdlog::info("perf - performance counters are published again to {}", file.string());
        failing = !error.empty();
        lock.lock();
        publish_cv_.wait_for(lock, interval, [this] { return publish_stop_; });
    }
}

void provider::stop_publishing() {
    std::thread t;
    std::filesystem::path published;
    {
        std::lock_guard lock(publish_mutex_);
        publish_stop_ = true;
        t.swap(publisher_);
        published.swap(published_);
    }
    publish_cv_.notify_all();
    if (t.joinable()) t.join();
    if (!published.empty()) {
        // Like the counter sets of a stopped provider, the published figures disappear.
        std::error_code ignored;
        std::filesystem::remove(published, ignored);
        std::filesystem::path temp = published;
        temp += ".temp";
        std::filesystem::remove(temp, ignored);
    }
}

}  // namespace platform::perf
