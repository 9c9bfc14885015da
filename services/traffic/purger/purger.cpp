#include "services/traffic/purger/purger.hpp"

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "include.core/utility/log/log.hpp"
#include "services/traffic/lstore/files.hpp"
#include "services/traffic/rstore/rstore.hpp"
#include "services/traffic/sstore/sstore.hpp"

namespace fs = std::filesystem;

namespace purger {

namespace {

// Local midnight of the given day of the month of `first_day`, after adding months; day 0 is the
// last day of the month before, as mktime counts.
utility::time_point local_midnight(const utility::time_point& first_day, int add_months, int day) {
    const std::time_t secs = static_cast<std::time_t>(first_day.seconds);
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    tm.tm_mon += add_months;
    tm.tm_mday = day;
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    tm.tm_isdst = -1;
    return utility::time_point::from_unix(static_cast<std::int64_t>(std::mktime(&tm)));
}

void delete_entry(const std::string& path, bool folder) {
    if (folder)
        utility::logf("deleting folder {}...", path);
    else
        utility::logf("deleting file {}...", path);
    std::error_code ec;
    // The entry itself, never what a link names: a link is removed as a link.
    const auto status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status)) {
        if (ec && ec != std::errc::no_such_file_or_directory)
            utility::logf("cannot delete {}: {}", path, utility::os_error("lstat", path, ec.value()).text());
        return;  // already gone
    }
    if (folder) {
        fs::remove_all(path, ec);  // goes through the tree by its entries' own kinds, never into a link
    } else {
        fs::remove(path, ec);
    }
    if (ec) utility::logf("cannot delete {}: {}", path, utility::os_error("remove", path, ec.value()).text());
}

// One step of a pass: every item is judged and logged first, the chosen ones are deleted after, in
// the order in which they were listed.
class step {
public:
    step(const char* kind, std::int64_t retention, const utility::time_point& now)
        : kind_(kind), retention_(retention), now_(now) {}

    void not_a_date(const std::string& path) const {
        utility::logf("skipping {} {} because its name is not a valid date ...", kind_, path);
    }

    void consider(const std::string& path, const utility::time_point& reference, bool announce = false) {
        const auto j = Judge(reference, now_, retention_);
        switch (j.decision) {
            case Decision::FromTheFuture:
                utility::logf("skipping {} {} because its date {} is from the future ...", kind_, path,
                              date_text(reference));
                break;
            case Decision::Keep:
                utility::logf("skipping {} {} as it is still within retention limits (age {} < retention {}) ...",
                              kind_, path, j.age, retention_);
                break;
            case Decision::Delete:
                if (announce)
                    utility::logf("will remove {} {} as it beyond retention limits (age {} > retention {}) ...",
                                  kind_, path, j.age, retention_);
                chosen_.push_back(path);
                break;
        }
    }

    void delete_chosen(bool folders) const {
        for (const auto& path : chosen_) delete_entry(path, folders);
    }

private:
    const char* kind_;
    std::int64_t retention_;
    utility::time_point now_;
    std::vector<std::string> chosen_;
};

void cannot_list(const std::string& folder, const utility::error& e) {
    utility::logf("cannot list {}: {}", folder, e.text());
}

void finished(const char* what, bool clean) {
    if (clean)
        utility::logf("Purging of {} completed successfully", what);
    else
        utility::logf("Purging of {} finished with errors", what);
}

// The name of a day database that the stats listing left out because its digits are no date; empty
// for the other kinds of skip (a file gone before its size was read).
std::string skipped_database_name(const utility::error& e) {
    const std::string& text = e.text();
    const auto colon = text.find(':');
    if (colon == std::string::npos) return {};
    const std::string name = text.substr(0, colon);
    static const std::string suffix = ".sqlite";
    if (name.find('/') != std::string::npos || name.size() <= suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return {};
    return name;
}

}  // namespace

Judgement Judge(const utility::time_point& reference, const utility::time_point& now, std::int64_t retention_days) {
    if (now.seconds < reference.seconds || (now.seconds == reference.seconds && now.nanos < reference.nanos))
        return {Decision::FromTheFuture, 0};
    // Whole elapsed seconds, then whole days of them.
    const std::int64_t elapsed = now.seconds - reference.seconds - (now.nanos < reference.nanos ? 1 : 0);
    const std::int64_t age = elapsed / 86400;
    return {age > retention_days ? Decision::Delete : Decision::Keep, age};
}

utility::time_point MonthReference(const utility::time_point& first_day) { return local_midnight(first_day, 1, 0); }

utility::time_point YearReference(const utility::time_point& first_day) {
    const std::time_t secs = static_cast<std::time_t>(first_day.seconds);
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    return local_midnight(first_day, 11 - tm.tm_mon, 31);
}

std::string date_text(const utility::time_point& t) {
    const std::time_t secs = static_cast<std::time_t>(t.seconds);
    std::tm tm{};
    if (!::localtime_r(&secs, &tm)) return std::to_string(t.seconds);
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z %Z", &tm);
    return std::string(buf, n);
}

bool LogsPurger::Purge() {
    if (!settings_.PurgeLogs) {
        utility::log_line("Purging of logs is disabled, nothing to do");
        return true;
    }
    utility::logf("Purging log files older than {} days...", settings_.RetentionDays);
    bool clean = true;
    step s("log file", settings_.RetentionDays, clock_());
    lstore::OlderFirst all;
    for (const auto& folder : settings_.LogDirs) {
        std::vector<lstore::File> files;
        std::vector<std::string> passed_over;
        if (auto e = lstore::ListFolder(folder, files, &passed_over)) {
            cannot_list(folder, e);
            clean = false;
        }
        for (const auto& name : passed_over) s.not_a_date(folder + "/" + name);
        all.insert(all.end(), std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
    }
    lstore::sort_older_first(all);
    for (const auto& f : all) s.consider(f.Path, f.Date);
    s.delete_chosen(false);
    finished("logs", clean);
    return clean;
}

bool StatsPurger::Purge() {
    if (!settings_.PurgeStats) {
        utility::log_line("Purging of stats is disabled, nothing to do");
        return true;
    }
    utility::logf("Purging stats databases older than {} days...", settings_.RetentionDays);
    std::vector<sstore::File> files;
    std::vector<utility::error> skipped;
    if (auto e = sstore::AvailableFiles(settings_.StatsDir, files, &skipped)) {
        cannot_list(settings_.StatsDir, e);
        finished("stats", false);
        return false;
    }
    step s("stats file", settings_.RetentionDays, clock_());
    for (const auto& e : skipped) {
        const std::string name = skipped_database_name(e);
        if (!name.empty()) s.not_a_date((fs::path(settings_.StatsDir) / name).string());
    }
    for (const auto& f : files) s.consider(f.Path, f.Date);
    s.delete_chosen(false);
    finished("stats", true);
    return true;
}

bool ReportsPurger::Purge() {
    if (!settings_.PurgeReports) {
        utility::log_line("Purging of reports is disabled, nothing to do");
        return true;
    }
    utility::logf("Purging reports folders older than {} days...", settings_.RetentionDays);
    using listing = utility::error (*)(const std::string&, std::vector<rstore::Folder>&, std::vector<std::string>*);
    struct kind {
        listing list;
        utility::time_point (*reference)(const utility::time_point&);
    };
    static const kind kinds[] = {
        {rstore::AvailableDailyReports, [](const utility::time_point& t) { return t; }},
        {rstore::AvailableMonthlyReports, MonthReference},
        {rstore::AvailableYearlyReports, YearReference},
    };
    const std::string& dir = settings_.ReportsDir;
    const auto now = clock_();
    for (const auto& k : kinds) {
        std::vector<rstore::Folder> folders;
        std::vector<std::string> skipped;
        if (auto e = k.list(dir, folders, &skipped)) {
            // The three steps list the same folder: the others would fail alike.
            cannot_list(dir, e);
            finished("reports", false);
            return false;
        }
        step s("reports folder", settings_.RetentionDays, now);
        for (const auto& name : skipped) s.not_a_date((fs::path(dir) / name).string());
        for (const auto& f : folders) s.consider(f.Path, k.reference(f.Date), &k == &kinds[2]);
        s.delete_chosen(true);
    }
    finished("reports", true);
    return true;
}

}  // namespace purger
