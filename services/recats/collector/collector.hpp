#pragma once
// Work lists of the re-categorizer: for each of the last days' databases, the domains of successful
// CONNECT requests that carried no category, counted per domain, written as `<day>.json` into a
// target folder. The day databases are only read.
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/error.hpp"
#include "services/traffic/sstore/sstore.hpp"

namespace recats::collector {

struct Domain {
    std::string Name;       // as the day database holds it, cut at its first ":"
    std::uint64_t Hits = 0;  // matching requests of that day

    template <class V> void visit(V& v) {
        v("name", Name);
        v("hits", Hits);
    }
};

// True for a name that is an IP address, equals an entry, or ends with an entry that begins with ".".
bool shouldExclude(std::string_view name, const std::vector<std::string>& domains);

// The query over one day database, and the rules applied to its rows.
struct Selector {
    std::uint64_t MinHits = 0;
    std::vector<std::string> Domains;

    // Rows in the query's order: hits descending. Errors name the database.
    utility::error Select(const std::string& path, std::vector<Domain>& out) const;
};

struct Collector {
    std::string StatsDir;
    std::uint64_t MinHits = 0;
    std::vector<std::string> Domains;
    std::uint64_t LastDays = 0;  // a negative setting taken as unsigned selects no day

    // Creates the target folder (one level) when missing and writes one work list per selected day
    // that has none yet, each under `<day>.json.temp` first and then renamed. The first failure ends
    // the collection; the days written before it stay.
    utility::error Collect(const std::string& target) const;
};

// Fails with "folder <stats_dir> does not exist"; a LastDays of 0 or 1 becomes 2.
utility::error NewCollector(const std::string& stats_dir, std::uint64_t min_hits, std::vector<std::string> domains,
                            std::uint64_t last_days, Collector& out);

// The day databases dated on or after `now` moved back N calendar days (same clock time), oldest
// first; N taken as signed, so a negative one selects nothing. Names that are no calendar date are
// logged and left out.
utility::error AvailableFilesN(const std::string& stats_dir, std::uint64_t n, std::vector<sstore::File>& out,
                               std::time_t now = std::time(nullptr));

}  // namespace recats::collector
