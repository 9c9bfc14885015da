#pragma once
// The two collection actions: history (finished daily logs into day databases) and real time (the
// newest records into realtime.sqlite), with the ignore rules they share.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/files/error.hpp"
#include "services/traffic/config/collector.hpp"
#include "services/traffic/ingestor/ingestor.hpp"
#include "services/traffic/input/record.hpp"
#include "services/traffic/lstore/files.hpp"

namespace collector {

// True when the record is to be left out.
bool shouldIgnore(const config::Ignore& ignore, const input::Record& r);

// The record's local date, "YYYY-MM-DD": the name of its day database without ".sqlite".
std::string makePrefix(const input::Record& r);

// `name` inside `folder`; an empty folder means the working folder.
std::string join_path(const std::string& folder, const std::string& name);

// The logs collected so far, as `<stats_dir>/history.state` lists them.
struct State {
    std::vector<lstore::File> Files;
    std::string Path;

    bool holds(const std::string& path) const;
    // Appends the log and rewrites the whole file.
    utility::error add(const lstore::File& f);
};

// A missing file is an empty list; a file that exists but cannot be read or decoded is an error.
utility::error NewState(const std::string& stats_dir, State& out);

// The open day databases of one log, by local date. Every insert of the log stays in one transaction
// per database until Commit, together with the database's record of how far the log was read;
// Rollback leaves the databases as they were before the log.
class Ingestor {
public:
    // `log` is the log's path text, as the state file keeps it.
    explicit Ingestor(std::string stats_dir, std::string log = {})
        : stats_dir_(std::move(stats_dir)), log_(std::move(log)) {}
    Ingestor(const Ingestor&) = delete;
    Ingestor& operator=(const Ingestor&) = delete;
    ~Ingestor() { Rollback(); }

    // Stores the record read from the line that began `line_start` bytes into the log; a day database
    // whose own record holds that part of the log already keeps it as it is.
    utility::error Ingest(const input::Record& r, std::int64_t line_start = 0);
    // Commits every open database with the record that the log was read up to `read_to`; after a
    // failure the ones not yet committed are rolled back.
    utility::error Commit(std::int64_t read_to = 0);
    void Rollback();

private:
    struct day {
        ingestor::Ingestor db;
        std::int64_t held = 0;  // bytes of the log the database holds already
    };
    utility::error open(const std::string& key, day& out);

    std::string stats_dir_;
    std::string log_;
    std::map<std::string, day> open_;
    std::set<std::string> created_;  // files this pass created, removed again on a roll-back
    std::string last_key_;
    day* last_ = nullptr;
};

class HistoryCollector {
public:
    explicit HistoryCollector(config::Collector c) : c_(std::move(c)) {}
    utility::error Collect();

    // The logs to collect now, oldest first, each other log logged with the reason it is skipped.
    utility::error selectFiles(std::vector<lstore::File>& out);
    // Reads one log into the day databases and records it in the state file.
    utility::error collectFile(const lstore::File& f);

private:
    config::Collector c_;
};

class RealtimeCollector {
public:
    explicit RealtimeCollector(config::Collector c) : c_(std::move(c)) {}
    utility::error Collect();

private:
    config::Collector c_;
};

}  // namespace collector
