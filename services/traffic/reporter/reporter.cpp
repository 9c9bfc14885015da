#include "services/traffic/reporter/reporter.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>

#include "include.core/utility/log/log.hpp"
#include "platform/files/exchange.hpp"
#include "platform/files/files.hpp"
#include "services/traffic/generator/generator.hpp"
#include "services/traffic/generator/tree_steps.hpp"
#include "services/traffic/ingestor/sqlite.hpp"
#include "services/traffic/periodic/periodic.hpp"
#include "services/traffic/specific/specific.hpp"
#include "services/utility/json_record.hpp"
#include "services/utility/text.hpp"

namespace reporter {

namespace {

using steady = std::chrono::steady_clock;

double seconds_since(steady::time_point start) {
    return std::chrono::duration<double>(steady::now() - start).count();
}

std::string join(const std::string& folder, const std::string& name) { return folder + "/" + name; }

constexpr const char* day_entries[] = {"generated.json",        "summary.json",         "graph.json",
                                       "downloaded_files.json", "uploaded_files.json", "users",
                                       "domains"};

bool holds_day_entries(const std::string& folder) {
    if (!utility::folder_exists(folder)) return false;
    return std::all_of(std::begin(day_entries), std::end(day_entries),
                       [&](const char* name) { return utility::file_exists(join(folder, name)); });
}

void remove_tree(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);  // links are removed, never followed
}

// Writes the tree's files to the disk in one step before it is put in place.
utility::error flush_tree(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return utility::os_error("open", folder, errno);
    const int rc = ::syncfs(fd);
    const int code = errno;
    ::close(fd);
    if (rc != 0) return utility::os_error("syncfs", folder, code);
    return {};
}

// The database opened for the builders, its schema read: a file that is no SQLite database, or one
// whose `records` is no table, fails here rather than in every builder step (a view of that name
// could be one that never ends).
utility::error open_database(const std::string& path, generator::connection& db) {
    if (auto e = generator::open_report_database(path, db)) return e;
    ingestor::sqlite::statement st;
    auto e = db.prepare("SELECT type FROM main.sqlite_master WHERE name = 'records' COLLATE NOCASE", st);
    bool row = false;
    if (!e) e = st.step(row);
    if (!e && !row) e = utility::error("no such table: records");
    if (!e && st.column_text(0) != "table") e = utility::error("no such table: records (records is a " + st.column_text(0) + ")");
    st.finalize();
    if (!e) e = db.prepare("SELECT 1 FROM records LIMIT 0", st);
    if (e) {
        st.finalize();
        (void)db.close();
        return e;
    }
    return {};
}

// The file's modification time lies ahead of the clock: the tree was built while the clock ran fast,
// and comparing times with it would keep the tree for ever.
bool dated_in_future(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return false;
    struct timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return st.st_mtim.tv_sec > now.tv_sec || (st.st_mtim.tv_sec == now.tv_sec && st.st_mtim.tv_nsec > now.tv_nsec);
}

// What building one tree came to: `failed` when the tree was not put in place (the old one stays),
// else `builder` with the builder's first error, if any. `unwritten` tells that the tree failed
// because a file or folder of it could not be written or flushed: that fails the run.
struct outcome {
    utility::error failed;
    utility::error builder;
    bool unwritten = false;
};

// Exchanges the flushed tree `temp` with `target` and removes the old tree.
utility::error exchange_in_place(const std::string& temp, const std::string& target) {
    if (auto e = utility::exchange_folder(temp, target)) {
        remove_tree(temp);
        return e;
    }
    remove_tree(temp);  // the old tree, if there was one
    return {};
}

// The error that ends a run after a tree could not be written.
utility::error unwritten_error(const std::string& name, const utility::error& e) {
    return utility::error("the " + name + " report tree could not be written: " + e.text());
}

void log_outcome(const std::string& name, const char* kind, const outcome& o, steady::time_point start) {
    if (o.failed)
        utility::logf("{} {} report failed: {}", name, kind, o.failed.text());
    else if (o.builder)
        utility::logf("{} {} report finished with errors, took {:.2f} seconds: {}", name, kind, seconds_since(start),
                      o.builder.text());
    else
        utility::logf("{} {} report finished successfully, took {:.2f} seconds", name, kind, seconds_since(start));
}

// The tree `target` built under "<target>.temp" by `build` and put in place; the builder's error does
// not keep the tree out, a file that could not be written does.
template <class Build>
outcome build_tree(const std::string& target, Build&& build) {
    const std::string temp = target + ".temp";
    outcome o;
    generator::tree::write_watch watch;
    if (auto e = utility::recreate_folder(temp)) {
        remove_tree(temp);
        o.failed = e;
        o.unwritten = true;
        return o;
    }
    auto e = build(temp, o.builder);
    if (watch.failure()) {
        if (!e) e = watch.failure();
        o.unwritten = true;
    }
    // A query that ran out of disk (its temporary files) leaves the tree short of what it could not
    // read: as a file that could not be written, it keeps the old tree and fails the run.
    if (!e && ingestor::sqlite::is_disk_error(o.builder)) {
        e = o.builder;
        o.unwritten = true;
    }
    if (!e) {
        e = flush_tree(temp);
        o.unwritten = static_cast<bool>(e);
    }
    if (e) {
        remove_tree(temp);
        o.failed = e;
        return o;
    }
    o.failed = exchange_in_place(temp, target);
    return o;
}

std::tm local(std::time_t t) {
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return tm;
}

// The names the listing left out, each with the reason.
void log_skipped(const std::vector<utility::error>& skipped) {
    for (const auto& e : skipped) {
        const std::string& t = e.text();
        if (t.rfind("stat ", 0) == 0)
            utility::logf("{}, skipping...", t);  // gone since the listing
        else
            utility::logf("{} is not a valid date, skipping...", t.substr(0, t.find(": ")));
    }
}

// The texts and files that tell a month reporter from a year reporter.
struct period_kind {
    const char* kind;        // "month"
    const char* adjective;   // "monthly"
    const char* sub_kind;    // "days"
    const char* book;        // "days.json"
    bool (*valid)(const std::string&);
};

constexpr period_kind month_kind{"month", "monthly", "days", "days.json", isValidMonthFolder};
constexpr period_kind year_kind{"year", "yearly", "months", "months.json", isValidYearFolder};

// One month or year: left alone when current, else built from the trees of `available` (every one of
// them, also the missing or incomplete: the merge skips files that are not there).
template <class Builder>
outcome generate_period(const config::Reporter& c, const period_kind& k, const std::string& name,
                        const std::vector<std::string>& available) {
    const std::string folder = join(c.ReportsDir, name);
    std::vector<std::string> subs;
    for (const auto& a : available) subs.push_back(join(c.ReportsDir, a));
    if (periodIsCurrent(folder, k.valid(folder), loadReported(folder, k.book), available, subs)) {
        utility::logf("{} {} report skipped (already includes all {} available in the database)", name, k.adjective,
                      k.sub_kind);
        return {};
    }
    utility::logf("{} {} report is starting...", name, k.kind);
    const auto start = steady::now();
    auto o = build_tree(folder, [&](const std::string& temp, utility::error& builder) {
        builder = Builder(name, temp, c.options).Build(subs);
        return utility::error();
    });
    if (!o.failed) {
        o.failed = saveReported(folder, k.book, available);
        o.unwritten = static_cast<bool>(o.failed);
    }
    log_outcome(name, k.kind, o, start);
    return o;
}

using listing = utility::error (*)(const std::string&, std::vector<std::string>&, std::vector<utility::error>*);

// Every month (year) of the stats folder with the days (months) of it; only the first listing's
// failure is returned, a month (year) that fails is logged and the loop goes on.
// A tree that could not be written is given at the end, after the others were tried.
template <class Builder>
utility::error report_periods(const config::Reporter& c, const period_kind& k, listing periods, listing subs) {
    std::vector<std::string> names, all;
    if (auto e = periods(c.StatsDir, names, nullptr)) return e;
    utility::error unwritten;
    for (const auto& name : names) {
        if (auto e = subs(c.StatsDir, all, nullptr)) {
            utility::logf("{} {} report failed: {}", name, k.kind, e.text());
            continue;
        }
        std::vector<std::string> available;
        for (const auto& a : all)
            if (a.compare(0, name.size(), name) == 0) available.push_back(a);
        const auto o = generate_period<Builder>(c, k, name, available);
        if (o.unwritten && !unwritten) unwritten = unwritten_error(name + " " + k.kind, o.failed);
    }
    return unwritten;
}

}  // namespace

std::time_t system_now() { return std::time(nullptr); }

bool isValidDayFolder(const std::string& folder) { return holds_day_entries(folder); }

bool isValidMonthFolder(const std::string& folder) {
    return holds_day_entries(folder) && utility::file_exists(join(folder, "days.json"));
}

bool isValidYearFolder(const std::string& folder) {
    return holds_day_entries(folder) && utility::file_exists(join(folder, "months.json"));
}

bool fromToday(std::time_t date, std::time_t now) {
    const std::tm a = local(date), b = local(now);
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday;
}

bool beforeOneDayBack(std::time_t date, std::time_t now) {
    std::tm tm = local(now);
    tm.tm_mday -= 1;
    tm.tm_isdst = -1;
    return date < std::mktime(&tm);
}

bool modifiedAfter(const std::string& a, const std::string& b) {
    struct stat sa{}, sb{};
    if (::stat(a.c_str(), &sa) != 0) return false;
    if (::stat(b.c_str(), &sb) != 0) return true;
    if (sa.st_mtim.tv_sec != sb.st_mtim.tv_sec) return sa.st_mtim.tv_sec > sb.st_mtim.tv_sec;
    return sa.st_mtim.tv_nsec > sb.st_mtim.tv_nsec;
}

bool dayIsCurrent(const std::string& folder, const std::string& database, std::time_t date, std::time_t now) {
    const std::string generated = join(folder, "generated.json");
    return isValidDayFolder(folder) && beforeOneDayBack(date, now) && !dated_in_future(generated) &&
           !modifiedAfter(database, generated);
}

bool periodIsCurrent(const std::string& folder, bool valid, const std::vector<std::string>& reported,
                     const std::vector<std::string>& available, const std::vector<std::string>& sub_folders) {
    if (!valid || reported.size() != available.size()) return false;
    for (const auto& r : reported)
        if (std::find(available.begin(), available.end(), r) == available.end()) return false;
    const std::string own = join(folder, "generated.json");
    if (dated_in_future(own)) return false;
    return std::none_of(sub_folders.begin(), sub_folders.end(),
                        [&](const std::string& sub) { return modifiedAfter(join(sub, "generated.json"), own); });
}

utility::error put_in_place(const std::string& temp, const std::string& target) {
    if (auto e = flush_tree(temp)) {
        remove_tree(temp);
        return e;
    }
    return exchange_in_place(temp, target);
}

std::vector<std::string> loadReported(const std::string& folder, const char* file) {
    std::vector<std::string> items;
    if (utility::Deserialize(join(folder, file), items)) return {};
    return items;
}

utility::error saveReported(const std::string& folder, const char* file, const std::vector<std::string>& items) {
    return utility::Serialize(join(folder, file), items);
}

// --- days ---

utility::error DayReporter::Report() const {
    utility::log_line("Building daily reports...");
    std::vector<sstore::File> files;
    std::vector<utility::error> skipped;
    if (auto e = sstore::AvailableFiles(c_.StatsDir, files, &skipped)) return e;
    log_skipped(skipped);
    utility::error unwritten;
    for (const auto& f : files) {
        if (fromToday(static_cast<std::time_t>(f.Date.seconds), now_())) {
            utility::logf("{} report is still today and probably logs are being written to, skipping report...",
                          f.Name);
            continue;
        }
        auto e = generate(f);
        if (e && !unwritten) unwritten = std::move(e);
    }
    return unwritten;
}

utility::error DayReporter::generate(const sstore::File& f) const {
    const std::string day = f.Name.substr(0, 10);
    const std::string folder = join(c_.ReportsDir, day);
    const std::string database = join(c_.StatsDir, f.Name);
    const auto date = static_cast<std::time_t>(f.Date.seconds);
    if (dayIsCurrent(folder, database, date, now_())) {
        utility::logf("{} daily report skipped (already generated)", day);
        return {};
    }
    utility::logf("{} day report is starting...", day);
    const auto start = steady::now();
    const auto o = build_tree(folder, [&](const std::string& temp, utility::error& builder) -> utility::error {
        struct stat st{};
        if (::stat(database.c_str(), &st) != 0) {
            const int code = errno;
            if (code == ENOENT)
                return utility::error("cannot open day database, file " + database + " does not exist");
            return utility::os_error("stat", database, code);
        }
        utility::logf("{} database size {}", day, utility::format_size(static_cast<std::int64_t>(st.st_size)));
        generator::connection db;
        if (auto e = open_database(database, db)) return e;
        const std::tm tm = local(date);
        builder = specific::NewDailyBuilder(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, temp, c_.options).Build(db);
        return db.close();
    });
    log_outcome(day, "day", o, start);
    return o.unwritten ? unwritten_error(day + " day", o.failed) : utility::error();
}

// --- months and years ---

utility::error MonthReporter::Report() const {
    utility::log_line("Building monthly reports...");
    return report_periods<periodic::MonthlyBuilder>(c_, month_kind, sstore::AvailableMonths, sstore::AvailableDates);
}

utility::error YearReporter::Report() const {
    utility::log_line("Building yearly reports...");
    return report_periods<periodic::YearlyBuilder>(c_, year_kind, sstore::AvailableYears, sstore::AvailableMonths);
}

utility::error HistoryReporter::Report() const {
    if (auto e = DayReporter(c_, now_).Report()) return e;
    if (auto e = MonthReporter(c_).Report()) return e;
    return YearReporter(c_).Report();
}

// --- real time ---

utility::error RealtimeReporter::Report() const {
    const std::string folder = join(c_.ReportsDir, "realtime");
    const std::string temp = folder + ".temp";
    generator::tree::write_watch watch;
    if (auto e = utility::recreate_folder(temp)) {
        remove_tree(temp);
        return e;
    }
    // A run that fails leaves nothing of its own on the disk.
    const std::string database = join(c_.StatsDir, "realtime.sqlite");
    if (!utility::file_exists(database)) {
        remove_tree(temp);
        return utility::error("cannot open realtime database, file " + database + " does not exist");
    }
    generator::connection db;
    if (auto e = open_database(database, db)) {
        remove_tree(temp);
        return e;
    }
    const auto start = steady::now();
    const auto builder = specific::SpecificBuilder("realtime", temp, c_.options).Build(db);
    (void)db.close();
    if (watch.failure() || ingestor::sqlite::is_disk_error(builder)) {
        remove_tree(temp);
        return unwritten_error("realtime", watch.failure() ? watch.failure() : builder);
    }
    if (auto e = put_in_place(temp, folder)) return e;
    if (builder)
        utility::logf("realtime report finished with errors, took {:.2f} seconds: {}", seconds_since(start),
                      builder.text());
    return {};
}

}  // namespace reporter
