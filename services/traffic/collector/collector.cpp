#include "services/traffic/collector/collector.hpp"
#include "services/utility/text.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <thread>

#include "include.core/utility/log/log.hpp"
#include "include.core/utility/text/text.hpp"
#include "platform/files/files.hpp"
#include "services/traffic/input/reader.hpp"
#include "services/utility/json_record.hpp"

namespace collector {

namespace {

bool exists(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::tm local_tm(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return tm;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What a history pass reads of a log: records until the end, parse failures logged and passed over.
// Gives the error that stopped the read (not the end of the file), or none.
template <class OnRecord>
utility::error read_records(input::Reader& reader, OnRecord on_record) {
    input::Record r;
    bool parse_failure = false;
    while (true) {
        const auto e = reader.Next(r, parse_failure);
        if (!e) {
            if (auto s = on_record(r)) return s;
            continue;
        }
        if (parse_failure) {
            utility::logf("\t\twarning: cannot parse record, error: {}", e.text());
            continue;
        }
        if (e.is(input::ErrEOF())) return {};
        utility::logf("\t\twarning: cannot handle stream reading error: {}, stopping read", e.text());
        return e;
    }
}

}  // namespace

bool shouldIgnore(const config::Ignore& ig, const input::Record& r) {
    if (r.Domain.empty() || r.UserID.empty()) return true;
    if (std::find(ig.HttpResponseStatusCodes.begin(), ig.HttpResponseStatusCodes.end(), r.ResponseCode) !=
        ig.HttpResponseStatusCodes.end()) {
        return true;
    }
    if (ig.Errors.AbortedTrasactions && r.RequestUrl == "error:transaction-end-before-headers") return true;
    if (ig.Errors.InvalidRequests && r.RequestUrl.rfind("error://transaction-end-before-headers", 0) == 0) return true;
    if (!ig.HttpSchemes.empty()) {
        const auto scheme = input::GetRecordScheme(r);
        if (!scheme.empty() && contains(ig.HttpSchemes, scheme)) return true;
    }
    if (!ig.Users.empty() && !r.UserName.empty() && contains(ig.Users, r.UserName)) return true;
    if (!ig.IpAddresses.empty() && !r.UserIP.empty() && contains(ig.IpAddresses, r.UserIP)) return true;
    if (!ig.Policies.empty() && !r.Policy.empty() && contains(ig.Policies, r.Policy)) return true;
    if (!ig.Modules.empty() && !r.Module.empty() && contains(ig.Modules, r.Module)) return true;
    if (!ig.Domains.empty()) {
        for (const auto& d : ig.Domains) {
            if (!d.empty() && d[0] == '.' ? ends_with(r.Domain, d) : utility::text::iequals(d, r.Domain)) return true;
        }
    }
    if (!ig.Strings.empty()) {
        std::string text = r.RequestUrl;
        if (r.Param1 != "None") text += r.Param1;
        if (r.Param2 != "None") text += r.Param2;
        if (!text.empty()) {
            for (const auto& s : ig.Strings) {
                if (text.find(s) != std::string::npos) return true;
            }
        }
    }
    return false;
}

std::string makePrefix(const input::Record& r) {
    std::int64_t secs = r.Timestamp / 1000000;
    if (r.Timestamp % 1000000 < 0) --secs;
    const std::tm tm = local_tm(secs);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return buf;
}

std::string join_path(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

bool State::holds(const std::string& path) const {
    return std::any_of(Files.begin(), Files.end(), [&](const lstore::File& f) { return f.Path == path; });
}

utility::error State::add(const lstore::File& f) {
    Files.push_back(f);
    if (auto e = utility::Serialize(Path, Files)) return utility::error("cannot write the state file: " + e.text());
    return {};
}

utility::error NewState(const std::string& stats_dir, State& out) {
    State s;
    s.Path = join_path(stats_dir, "history.state");
    if (exists(s.Path)) {
        if (auto e = utility::Deserialize(s.Path, s.Files)) {
            return utility::error("cannot load the state file " + s.Path + ": " + e.text());
        }
    }
    out = std::move(s);
    return {};
}

// ---- the open day databases of one log

utility::error Ingestor::open(const std::string& key, day& out) {
    const auto path = join_path(stats_dir_, key + ".sqlite");
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return utility::os_error("stat", path, errno);
        if (auto e = ingestor::CreateDayDatabase(path)) return e;
        created_.insert(path);
    }
    auto e = ingestor::OpenIngestor(path, out.db);
    if (e.is(ingestor::ErrNoRecordsTable())) {
        // Nothing was ever stored there (a creation cut short leaves an empty file): built anew.
        utility::logf("\t\t{} holds no records table, creating it anew", path);
        if (auto c = ingestor::CreateDayDatabase(path, true)) return c;
        created_.insert(path);
        e = ingestor::OpenIngestor(path, out.db);
    }
    if (e) return e;
    if (!log_.empty()) {
        if (auto c = out.db.Collected(log_, out.held)) return c;
    }
    return {};
}

utility::error Ingestor::Ingest(const input::Record& r, std::int64_t line_start) {
    auto key = makePrefix(r);
    if (!last_ || key != last_key_) {
        auto it = open_.find(key);
        if (it == open_.end()) {
            day d;
            if (auto e = open(key, d)) return e;
            it = open_.emplace(key, std::move(d)).first;
        }
        last_ = &it->second;
        last_key_ = std::move(key);
    }
    if (line_start < last_->held) return {};  // stored there by an earlier pass
    return last_->db.Ingest(r);
}

utility::error Ingestor::Commit(std::int64_t read_to) {
    utility::error first;
    for (auto& [key, d] : open_) {
        auto& in = d.db;
        if (first) {
            in.Rollback();
            if (created_.count(in.path())) ::unlink(in.path().c_str());
            continue;
        }
        if (!log_.empty()) first = in.SetCollected(log_, read_to);
        if (first) {
            in.Rollback();
        } else {
            first = in.Commit();
            if (!first && ingestor::testing::step) ingestor::testing::step("committed");
        }
        if (first && created_.count(in.path())) ::unlink(in.path().c_str());
    }
    open_.clear();
    created_.clear();
    last_ = nullptr;
    return first;
}

void Ingestor::Rollback() {
    for (auto& [key, d] : open_) d.db.Rollback();
    for (const auto& path : created_) ::unlink(path.c_str());
    open_.clear();
    created_.clear();
    last_ = nullptr;
}

// ---- history

utility::error HistoryCollector::selectFiles(std::vector<lstore::File>& out) {
    out.clear();
    State state;
    if (auto e = NewState(c_.StatsDir, state)) return e;
    const auto files = lstore::EnumerateAll(c_.LogDirs);
    const auto now = utility::time_point::now();
    const std::tm today = local_tm(now.seconds);
    for (const auto& f : files) {
        const double elapsed_days =
            (static_cast<double>(now.seconds - f.Date.seconds) + (now.nanos - f.Date.nanos) / 1e9) / 3600.0 / 24.0;
        const bool future = f.Date.seconds > now.seconds || (f.Date.seconds == now.seconds && f.Date.nanos > now.nanos);
        if (future || elapsed_days > static_cast<double>(c_.history.RetentionDays)) {
            utility::logf("{} is beyond log retention interval (too old), skipping...", f.Name);
            continue;
        }
        const std::tm day = local_tm(f.Date.seconds);
        if (day.tm_year == today.tm_year && day.tm_mon == today.tm_mon && day.tm_mday == today.tm_mday) {
            utility::logf("{} is from today and probably being written to, skipping...", f.Name);
            continue;
        }
        if (state.holds(f.Path)) {
            utility::logf("{} is already collected, skipping...", f.Name);
            continue;
        }
        out.push_back(f);
    }
    return {};
}

utility::error HistoryCollector::collectFile(const lstore::File& f) {
    State state;
    if (auto e = NewState(c_.StatsDir, state)) return e;
    Ingestor days(c_.StatsDir, f.Path);
    std::unique_ptr<input::Reader> reader;
    if (auto e = input::ConstructSequential(f.Path, c_.Dialect, reader)) return e;
    std::int64_t total = 0, since = 0;
    auto e = read_records(*reader, [&](const input::Record& r) -> utility::error {
        ++total;
        ++since;
        if (shouldIgnore(c_.ignore, r)) return {};
        if (auto s = days.Ingest(r, reader->LineStart())) return s;
        if (since > 250000) {
            utility::logf("\t\t{} records processed...", total);
            since = 0;
        }
        return {};
    });
    if (e) {
        // Nothing of a log that was not read or stored whole is kept: it is collected again next time.
        days.Rollback();
        return e;
    }
    // The rows and each database's record of this log are in; a stop from here on, or a state file
    // that cannot be written, makes the next pass find the log collected in those databases.
    if (auto c = days.Commit(reader->Position())) return c;
    if (ingestor::testing::step) ingestor::testing::step("collected");
    return state.add(f);
}

utility::error HistoryCollector::Collect() {
    std::vector<lstore::File> files;
    if (auto e = selectFiles(files)) return e;
    utility::logf("Will need to collect {} log files", files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& f = files[i];
        const auto start = std::chrono::steady_clock::now();
        utility::logf("\t{}: {} collecting {}", i, f.Path, utility::format_size(f.Size));
        if (auto e = collectFile(f)) {
            utility::logf("\t{} cannot be collected (error: {}), skipping...", f.Path, e.text());
            continue;
        }
        utility::logf("\t{} collected successfully, processed {} in {:.2f} seconds", f.Path, utility::format_size(f.Size),
                      seconds_since(start));
    }
    return {};
}

// ---- real time

utility::error RealtimeCollector::Collect() {
    const auto files = lstore::EnumerateLast(c_.LogDirs);
    utility::logf("Will need to collect realtime records from {} log files", files.size());
    std::vector<input::Record> records;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& f = files[i];
        utility::logf("\t{}: {} collecting {}", i, f.Path, utility::format_size(f.Size));
        std::unique_ptr<input::Reader> reader;
        if (auto e = input::ConstructRandom(f.Path, c_.Dialect, c_.realtime.BufferSize, reader)) {
            utility::logf("\t{}: {} failed to connect, error {}, skipping...", i, f.Path, e.text());
            continue;
        }
        // A read error ends this log with the records read so far.
        if (auto e = read_records(*reader, [&](const input::Record& r) -> utility::error {
                if (!(c_.realtime.ApplyIgnore && shouldIgnore(c_.ignore, r))) records.push_back(r);
                return {};
            }))
            utility::logf("\t{}: {} read failed, error {}, keeping the records read before it", i, f.Path, e.text());
    }
    std::sort(records.begin(), records.end(),
              [](const input::Record& a, const input::Record& b) { return a.Timestamp < b.Timestamp; });
    std::size_t first = 0;
    if (c_.realtime.SecondsCount > 0 && !records.empty()) {
        const std::int64_t cutoff = records.back().Timestamp - c_.realtime.SecondsCount * 1000000;
        first = static_cast<std::size_t>(
            std::upper_bound(records.begin(), records.end(), cutoff,
                             [](std::int64_t t, const input::Record& r) { return t < r.Timestamp; }) -
            records.begin());
    }
    if (first >= records.size()) {
        utility::log_line("no entries were read from recent logs, try again later.");
        return {};
    }

    const auto temp = join_path(c_.StatsDir, "realtime.sqlite.temp");
    const auto target = join_path(c_.StatsDir, "realtime.sqlite");
    if (exists(temp)) ::unlink(temp.c_str());
    if (auto e = ingestor::CreateIngestor(temp)) return e;
    {
        ingestor::Ingestor db;
        if (auto e = ingestor::OpenIngestor(temp, db)) return e;
        utility::error failed;
        for (std::size_t i = first; i < records.size() && !failed; ++i) failed = db.Ingest(records[i]);
        if (!failed) failed = db.Commit();
        if (failed) {
            // A half-built database never replaces the one readers have.
            db.Rollback();
            ::unlink(temp.c_str());
            return failed;
        }
    }
    // Replaced in one step, so readers always find a whole database.
    for (int attempt = 1;; ++attempt) {
        const auto e = utility::replace_file(temp, target);
        if (!e) return {};
        utility::logf("Cannot rename temporary realtime database {} to target {}, error: {}", temp, target, e.text());
        if (attempt >= 4) return e;
        std::this_thread::sleep_for(std::chrono::seconds(attempt));
    }
}

}  // namespace collector
