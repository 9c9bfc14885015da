#include "services/recats/collector/collector.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "include.core/utility/log/log.hpp"
#include "platform/files/files.hpp"
#include "services/traffic/ingestor/sqlite.hpp"
#include "services/utility/json_record.hpp"

namespace recats::collector {

namespace {

// Every value the query compares with is part of its fixed text.
constexpr const char* select_sql =
    "SELECT domain, COUNT(*) AS hits FROM records "
    "WHERE session <> 0 AND categories = 0 AND user_id <> '127.0.0.1' AND user_id <> '-' "
    "AND verdict <> 'bypass' AND response_code = 200 AND request_method = 'CONNECT' "
    "GROUP BY domain ORDER BY hits DESC";

bool is_ip_address(std::string_view name) {
    const std::string text(name);
    unsigned char buf[16];
    return ::inet_pton(AF_INET, text.c_str(), buf) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// `now` moved back `days` calendar days at the same local clock time.
std::time_t days_before(std::time_t now, std::int64_t days) {
    std::tm t{};
    ::localtime_r(&now, &t);
    t.tm_mday -= static_cast<int>(days);
    t.tm_isdst = -1;
    return std::mktime(&t);
}

utility::error collect_day(const Selector& selector, const sstore::File& day, const std::string& output) {
    std::vector<Domain> domains;
    if (auto e = selector.Select(day.Path, domains)) return e;
    const std::string temp = output + ".temp";
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return utility::os_error("remove", temp, errno);
    // Written to <day>.json.temp and renamed over <day>.json.
    return utility::write_file_atomic(output, utility::to_json(domains));
}

}  // namespace

bool shouldExclude(std::string_view name, const std::vector<std::string>& domains) {
    if (is_ip_address(name)) return true;
    for (const auto& d : domains) {
        if (name == d) return true;
        if (!d.empty() && d.front() == '.' && ends_with(name, d)) return true;
    }
    return false;
}

utility::error Selector::Select(const std::string& path, std::vector<Domain>& out) const {
    ingestor::sqlite::connection db;
    if (auto e = db.open(path, SQLITE_OPEN_READONLY)) return e;
    db.busy_timeout(30000);
    ingestor::sqlite::statement st;
    if (auto e = db.prepare(select_sql, st)) return utility::error("cannot query database " + path + ": " + e.text());
    std::vector<Domain> rows;
    for (;;) {
        bool row = false;
        if (auto e = st.step(row)) return utility::error("cannot query database " + path + ": " + e.text());
        if (!row) break;
        Domain d;
        if (auto e = st.read(0, d.Name)) return utility::error("cannot read a row of " + path + ": " + e.text());
        if (auto e = st.read(1, d.Hits)) return utility::error("cannot read a row of " + path + ": " + e.text());
        if (d.Hits < MinHits) continue;
        if (const auto colon = d.Name.find(':'); colon != std::string::npos) d.Name.resize(colon);
        if (shouldExclude(d.Name, Domains)) continue;
        rows.push_back(std::move(d));
    }
    out = std::move(rows);
    return {};
}

utility::error NewCollector(const std::string& stats_dir, std::uint64_t min_hits, std::vector<std::string> domains,
                            std::uint64_t last_days, Collector& out) {
    if (!utility::folder_exists(stats_dir)) return utility::error("folder " + stats_dir + " does not exist");
    out.StatsDir = stats_dir;
    out.MinHits = min_hits;
    out.Domains = std::move(domains);
    out.LastDays = last_days <= 1 ? 2 : last_days;
    return {};
}

utility::error AvailableFilesN(const std::string& stats_dir, std::uint64_t n, std::vector<sstore::File>& out,
                               std::time_t now) {
    const auto days = static_cast<std::int64_t>(n);
    // Far beyond any calendar in either direction: all days, or none.
    constexpr std::int64_t far = 1000000;
    std::vector<sstore::File> files;
    std::vector<utility::error> skipped;
    if (auto e = sstore::AvailableFiles(stats_dir, files, &skipped)) return e;
    for (const auto& s : skipped) utility::logf("skipping {}", s.text());
    out.clear();
    if (days < -far) return {};
    const std::int64_t cutoff = days > far ? std::numeric_limits<std::int64_t>::min() : days_before(now, days);
    for (auto& f : files)
        if (f.Date.seconds >= cutoff) out.push_back(std::move(f));
    return {};
}

utility::error Collector::Collect(const std::string& target) const {
    if (::mkdir(target.c_str(), 0755) != 0 && errno != EEXIST) return utility::os_error("mkdir", target, errno);
    std::vector<sstore::File> days;
    if (auto e = AvailableFilesN(StatsDir, LastDays, days)) return e;
    const Selector selector{MinHits, Domains};
    for (const auto& day : days) {
        const std::string output = target + "/" + day.Name.substr(0, day.Name.size() - 7) + ".json";
        if (utility::file_exists(output)) continue;
        if (auto e = collect_day(selector, day, output)) return e;
    }
    return {};
}

}  // namespace recats::collector
