#include "services/traffic/reporter/reporter.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "capture_log.hpp"
#include "services/traffic/ingestor/ingestor.hpp"
#include "succeeded.hpp"
#include "temp_tree.hpp"

namespace {

using services_test::scoped_env;
using services_test::temp_tree;

std::time_t local_time(int y, int mo, int d, int h = 0, int mi = 0) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

class zone {
public:
    explicit zone(const char* tz) : env_("TZ", std::string(tz)) { ::tzset(); }
    ~zone() { ::tzset(); }

private:
    scoped_env env_;
};

const char* const day_entries[] = {"generated.json", "summary.json", "graph.json", "downloaded_files.json",
                                   "uploaded_files.json", "users", "domains"};

// A tree holding the day entries (the two folders as folders), plus `extra`.
std::string make_tree(const temp_tree& t, const std::string& name, std::vector<std::string> extra = {}) {
    for (const char* e : day_entries) {
        const std::string rel = name + "/" + e;
        if (std::string(e) == "users" || std::string(e) == "domains") t.mkdir(rel);
        else t.write(rel, "{}");
    }
    for (const auto& e : extra) t.write(name + "/" + e, "[]");
    return t.path(name);
}

// Sets the modification time, seconds after the epoch.
void set_mtime(const std::string& path, std::time_t when) {
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::time_t mtime(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

TEST(ReportDates, TodayAndOneCalendarDayBackFollowTheLocalClock) {
    zone berlin("Europe/Berlin");  // summer time starts 2026-03-29 at 02:00
    const struct {
        std::time_t date, now;
        bool today, before;
    } cases[] = {
        // Just after midnight: yesterday is settled, today is not, tomorrow never.
        {local_time(2026, 12, 15), local_time(2026, 12, 16, 0, 10), false, true},
        {local_time(2026, 12, 16), local_time(2026, 12, 16, 0, 10), true, false},
        {local_time(2026, 12, 17), local_time(2026, 12, 16, 0, 10), false, false},
        {local_time(2026, 12, 16), local_time(2026, 12, 16, 23, 59), true, false},
        // A day of 23 hours: one calendar day back, not 24 hours back.
        {local_time(2026, 3, 29), local_time(2026, 3, 30, 0, 30), false, true},
        // Across a year boundary.
        {local_time(2025, 12, 31), local_time(2026, 1, 1, 0, 1), false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reporter::fromToday(c.date, c.now), c.today) << c.date << " " << c.now;
        EXPECT_EQ(reporter::beforeOneDayBack(c.date, c.now), c.before) << c.date << " " << c.now;
    }
}

TEST(ReportValidity, EveryEntryIsNeededAndEitherKindCounts) {
    temp_tree t;
    EXPECT_FALSE(reporter::isValidDayFolder(t.path("absent")));
    const auto day = make_tree(t, "2026-12-14");
    EXPECT_TRUE(reporter::isValidDayFolder(day));
    EXPECT_FALSE(reporter::isValidMonthFolder(day));
    EXPECT_FALSE(reporter::isValidYearFolder(day));
    for (const char* e : day_entries) {
        const auto tree = make_tree(t, std::string("short-") + e);
        std::filesystem::remove_all(tree + "/" + e);
        EXPECT_FALSE(reporter::isValidDayFolder(tree)) << e;
        t.mkdir(std::string("short-") + e + "/" + e);  // a folder of the name does as well
        EXPECT_TRUE(reporter::isValidDayFolder(tree)) << e;
    }
    EXPECT_TRUE(reporter::isValidMonthFolder(make_tree(t, "2026-12", {"days.json"})));
    EXPECT_FALSE(reporter::isValidYearFolder(t.path("2026-12")));
    EXPECT_TRUE(reporter::isValidYearFolder(make_tree(t, "2026", {"months.json"})));
}

TEST(ReportRebuild, DayTreeIsCurrentOnlyWhenValidSettledAndNotOlderThanItsDatabase) {
    zone utc("UTC");
    temp_tree t;
    const auto tree = make_tree(t, "2026-12-14");
    const auto db = t.write("2026-12-14.sqlite", "x");
    const auto now = local_time(2026, 12, 16, 12);
    const auto date = local_time(2026, 12, 14);
    set_mtime(tree + "/generated.json", now - 3600);

    const struct {
        const char* name;
        std::time_t db_mtime, date;
        bool current;
    } cases[] = {
        {"older database", now - 7200, date, true},
        {"same time", now - 3600, date, true},
        {"database written after the tree", now - 60, date, false},
        {"a day after today", now - 7200, local_time(2026, 12, 17), false},
    };
    for (const auto& c : cases) {
        set_mtime(db, c.db_mtime);
        EXPECT_EQ(reporter::dayIsCurrent(tree, db, c.date, now), c.current) << c.name;
    }
    set_mtime(db, now - 7200);
    std::filesystem::remove(tree + "/graph.json");
    EXPECT_FALSE(reporter::dayIsCurrent(tree, db, date, now));
}

TEST(ReportRebuild, PeriodTreeIsCurrentOnlyWithTheSameSubPeriodsAndNoNewerSubTree) {
    temp_tree t;
    const auto month = make_tree(t, "2026-12", {"days.json"});
    const auto d1 = make_tree(t, "2026-12-01"), d2 = make_tree(t, "2026-12-02");
    set_mtime(month + "/generated.json", 2000);
    set_mtime(d1 + "/generated.json", 1000);
    set_mtime(d2 + "/generated.json", 2000);
    const std::vector<std::string> available = {"2026-12-01", "2026-12-02", "2026-12-03"};  // no tree for the 3rd
    const std::vector<std::string> subs = {d1, d2, t.path("2026-12-03")};
    const struct {
        const char* name;
        bool valid;
        std::vector<std::string> reported;
        bool current;
    } cases[] = {
        {"same days", true, available, true},
        {"invalid tree", false, available, false},
        {"a day added since", true, {"2026-12-01", "2026-12-02"}, false},
        {"a day removed since", true, {"2026-11-30", "2026-12-01", "2026-12-02", "2026-12-03"}, false},
        {"a day replaced", true, {"2026-11-30", "2026-12-01", "2026-12-02"}, false},
        {"empty list", true, {}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(reporter::periodIsCurrent(month, c.valid, c.reported, available, subs), c.current) << c.name;

    set_mtime(d2 + "/generated.json", 2001);  // the day tree rebuilt after the month
    EXPECT_FALSE(reporter::periodIsCurrent(month, true, available, available, subs));
}

TEST(ReportBookkeeping, UnreadableListsAreEmpty) {
    temp_tree t;
    t.write("a/days.json", "not json");
    t.write("b/days.json", "{\"x\": 1}");
    EXPECT_TRUE(reporter::loadReported(t.path("a"), "days.json").empty());
    EXPECT_TRUE(reporter::loadReported(t.path("b"), "days.json").empty());
    EXPECT_TRUE(reporter::loadReported(t.path("none"), "days.json").empty());
    t.mkdir("c");
    ASSERT_FALSE(reporter::saveReported(t.path("c"), "days.json", {"2026-12-01", "2026-12-02"}));
    EXPECT_EQ(reporter::loadReported(t.path("c"), "days.json"), (std::vector<std::string>{"2026-12-01", "2026-12-02"}));
}

// A history run over empty day databases with the clock just after local midnight.
TEST(DayReporterRun, JustAfterMidnightBuildsYesterdayOnceAndTodayNever) {
    zone tz("America/New_York");
    temp_tree t;
    config::Reporter c;
    c.StatsDir = t.mkdir("stats");
    c.ReportsDir = t.mkdir("reports");
    for (const char* d : {"2026-12-14", "2026-12-15", "2026-12-16", "2026-12-17"})
        ASSERT_TRUE(services_test::succeeded(ingestor::CreateIngestor(c.StatsDir + "/" + d + ".sqlite"))) << d;
    const auto now = local_time(2026, 12, 16, 0, 5);
    const reporter::DayReporter days(c, [&] { return now; });

    std::vector<std::string> out;
    {
        updates_test::capture_log log;
        ASSERT_FALSE(days.Report());
        out = log.lines();
    }
    EXPECT_NE(std::find(out.begin(), out.end(),
                        "2026-12-16.sqlite report is still today and probably logs are being written to, skipping "
                        "report..."),
              out.end());
    for (const char* d : {"2026-12-14", "2026-12-15", "2026-12-17"})
        EXPECT_TRUE(reporter::isValidDayFolder(c.ReportsDir + "/" + d)) << d;
    EXPECT_FALSE(std::filesystem::exists(c.ReportsDir + "/2026-12-16"));

    // Marked old, so that a rebuild shows in the times.
    for (const char* d : {"2026-12-15", "2026-12-17"}) set_mtime(c.ReportsDir + "/" + d + "/generated.json", now - 600);
    for (const char* d : {"2026-12-15", "2026-12-17"}) set_mtime(c.StatsDir + "/" + d + ".sqlite", now - 3600);
    {
        updates_test::capture_log log;
        ASSERT_FALSE(days.Report());
        out = log.lines();
    }
    EXPECT_NE(std::find(out.begin(), out.end(), "2026-12-15 daily report skipped (already generated)"), out.end());
    EXPECT_EQ(mtime(c.ReportsDir + "/2026-12-15/generated.json"), now - 600);
    EXPECT_NE(mtime(c.ReportsDir + "/2026-12-17/generated.json"), now - 600);  // after today: always rebuilt
    EXPECT_FALSE(std::filesystem::exists(c.ReportsDir + "/2026-12-17.temp"));
}

TEST(PutInPlace, TheOldTreeIsReplacedWholeAndAFailedOneDropsTheNewTree) {
    temp_tree t;
    t.write("tree/old.json", "1");
    t.write("tree.temp/new.json", "2");
    ASSERT_FALSE(reporter::put_in_place(t.path("tree.temp"), t.path("tree")));
    EXPECT_TRUE(std::filesystem::exists(t.path("tree/new.json")));
    EXPECT_FALSE(std::filesystem::exists(t.path("tree/old.json")));
    EXPECT_FALSE(std::filesystem::exists(t.path("tree.temp")));

    // The target's parent is gone: nothing is put in place, the finished tree is dropped.
    t.write("other.temp/new.json", "3");
    EXPECT_TRUE(reporter::put_in_place(t.path("other.temp"), t.path("missing/other")));
    EXPECT_FALSE(std::filesystem::exists(t.path("other.temp")));
    EXPECT_EQ(services_test::read_file(t.path("tree/new.json")), "2");
}

}  // namespace
