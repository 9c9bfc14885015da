// The age rule and the three retention passes, with the clock set by the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iomanip>
#include <sstream>

#include "services/traffic/purger/purger.hpp"
#include "services/traffic/sstore/sstore.hpp"
#include "temp_tree.hpp"

namespace {

using services_test::temp_tree;
using ::testing::Contains;
using ::testing::Not;
namespace fs = std::filesystem;

class Retention : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", "Europe/Berlin", 1);
        ::tzset();
    }
    void TearDown() override {
        ::unsetenv("TZ");
        ::tzset();
    }
};

// "YYYY-MM-DD hh:mm:ss" in the local zone.
utility::time_point local(const std::string& text) {
    std::tm tm{};
    std::istringstream in(text);
    in >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
    EXPECT_FALSE(in.fail()) << text;
    tm.tm_isdst = -1;
    return utility::time_point::from_unix(static_cast<std::int64_t>(std::mktime(&tm)));
}

utility::time_point day(const std::string& date) {
    utility::time_point t;
    EXPECT_FALSE(sstore::parse_day(date, t)) << date;
    return t;
}

const char* name(purger::Decision d) {
    switch (d) {
        case purger::Decision::FromTheFuture: return "future";
        case purger::Decision::Keep: return "keep";
        case purger::Decision::Delete: return "delete";
    }
    return "?";
}

TEST_F(Retention, AgeRuleForDaysMonthsAndYears) {
    struct {
        const char* item;  // YYYY-MM-DD a day, YYYY-MM a month, YYYY a year
        const char* now;
        std::int64_t retention;
        const char* decision;
        std::int64_t age;
    } const cases[] = {
        // A day of 1 May goes with a retention of 30 from 1 June on.
        {"2026-05-01", "2026-05-31 23:59:59", 30, "keep", 30},
        {"2026-05-01", "2026-06-01 00:00:00", 30, "delete", 31},
        {"2026-05-01", "2026-04-30 23:59:59", 30, "future", 0},
        {"2026-05-01", "2026-05-01 00:00:00", 0, "keep", 0},
        {"2026-05-01", "2026-05-01 23:59:59", 0, "keep", 0},
        {"2026-05-01", "2026-05-02 00:00:00", 0, "delete", 1},
        {"2026-05-01", "2026-05-01 00:00:01", -1, "delete", 0},
        // A month counts from the start of its last day: May goes from 1 July on.
        {"2026-05", "2026-05-30 23:59:59", 30, "future", 0},
        {"2026-05", "2026-05-31 00:00:00", 30, "keep", 0},
        {"2026-05", "2026-06-30 23:59:59", 30, "keep", 30},
        {"2026-05", "2026-07-01 00:00:00", 30, "delete", 31},
        {"2024-02", "2024-02-28 12:00:00", 0, "future", 0},  // a leap year's February ends on the 29th
        {"2024-02", "2024-02-29 12:00:00", 0, "keep", 0},
        {"2026-12", "2027-01-01 00:00:00", 0, "delete", 1},
        // A year counts from 31 December: 2025 goes from 31 January 2026 on.
        {"2025", "2025-12-30 23:59:59", 30, "future", 0},
        {"2025", "2026-01-30 23:59:59", 30, "keep", 30},
        {"2025", "2026-01-31 00:00:00", 30, "delete", 31},
        // Elapsed hours, not calendar days: the spring day has 23 hours, so the day of 29 March is one
        // whole day old an hour after the next midnight; the autumn day has 25, moving it an hour earlier.
        {"2026-03-29", "2026-03-30 00:59:59", 0, "keep", 0},
        {"2026-03-29", "2026-03-30 01:00:00", 0, "delete", 1},
        {"2026-10-24", "2026-10-25 22:59:59", 1, "keep", 1},
        {"2026-10-24", "2026-10-25 23:00:00", 1, "delete", 2},
    };
    for (const auto& c : cases) {
        const std::string item = c.item;
        utility::time_point reference;
        if (item.size() == 10) reference = day(item);
        else if (item.size() == 7) reference = purger::MonthReference(day(item + "-01"));
        else reference = purger::YearReference(day(item + "-01-01"));
        const auto j = purger::Judge(reference, local(c.now), c.retention);
        EXPECT_STREQ(name(j.decision), c.decision) << c.item << " at " << c.now << " retention " << c.retention;
        EXPECT_EQ(j.age, c.age) << c.item << " at " << c.now;
    }
}

TEST_F(Retention, ReferenceInstantsAndTheirText) {
    EXPECT_EQ(purger::date_text(day("2026-05-01")), "2026-05-01 00:00:00 +0200 CEST");
    EXPECT_EQ(purger::date_text(purger::MonthReference(day("2026-02-01"))), "2026-02-28 00:00:00 +0100 CET");
    EXPECT_EQ(purger::date_text(purger::MonthReference(day("2026-03-01"))), "2026-03-31 00:00:00 +0200 CEST");
    EXPECT_EQ(purger::date_text(purger::YearReference(day("2026-01-01"))), "2026-12-31 00:00:00 +0100 CET");
    // A fraction of a second before the reference is still the future.
    auto now = day("2026-05-01");
    now.seconds -= 1;
    now.nanos = 999999999;
    EXPECT_EQ(purger::Judge(day("2026-05-01"), now, 0).decision, purger::Decision::FromTheFuture);
}

std::vector<std::string> lines(const std::string& captured) {
    std::vector<std::string> out;
    std::istringstream in(captured);
    for (std::string l; std::getline(in, l);) out.push_back(l.size() > 20 ? l.substr(20) : l);  // no time stamp
    return out;
}

bool exists(const std::string& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

class Passes : public Retention {
protected:
    void SetUp() override {
        Retention::SetUp();
        settings.Enable = true;
        settings.RetentionDays = 30;
        settings.PurgeLogs = settings.PurgeStats = settings.PurgeReports = true;
        settings.StatsDir = tree.mkdir("stats");
        settings.ReportsDir = tree.mkdir("reports");
        outside_file = tree.write("outside/keep.txt", "precious");
    }
    purger::Clock clock() const {
        return [] { return local("2026-06-15 12:00:00"); };
    }
    void link(const std::string& target, const std::string& rel) const {
        ASSERT_EQ(::symlink(target.c_str(), tree.path(rel).c_str()), 0) << rel;
    }
    temp_tree tree;
    config::Purger settings;
    std::string outside_file;
};

TEST_F(Passes, LogsAcrossFoldersWithLinksStrayNamesAndAnUnlistableFolder) {
    for (const char* f : {"2026-05-15.access.log", "2026-05-16.access.log", "2026-06-16.access.log",
                          "2026-02-30.access.log", "notes.txt"})
        tree.write(std::string("logs/") + f, "x");
    tree.write("logs2/2026-01-01.access.log", "x");
    link(outside_file, "logs/2026-05-01.access.log");
    const auto plain = tree.write("not-a-folder", "");
    settings.LogDirs = {tree.path("logs"), plain, tree.path("not-yet"), tree.path("logs2")};

    ::testing::internal::CaptureStderr();
    const bool clean = purger::LogsPurger(settings, clock()).Purge();
    const auto out = lines(::testing::internal::GetCapturedStderr());
    EXPECT_FALSE(clean);

    const auto L = tree.path("logs") + "/";
    EXPECT_EQ(out, (std::vector<std::string>{
        "Purging log files older than 30 days...",
        "skipping log file " + L + "2026-02-30.access.log because its name is not a valid date ...",
        "cannot list " + plain + ": open " + plain + ": not a directory",
        "skipping log file " + L + "2026-05-16.access.log as it is still within retention limits (age 30 < "
        "retention 30) ...",
        "skipping log file " + L + "2026-06-16.access.log because its date 2026-06-16 00:00:00 +0200 CEST is "
        "from the future ...",
        "deleting file " + tree.path("logs2") + "/2026-01-01.access.log...",
        "deleting file " + L + "2026-05-01.access.log...",
        "deleting file " + L + "2026-05-15.access.log...",
        "Purging of logs finished with errors",
    }));
    EXPECT_FALSE(exists(L + "2026-05-15.access.log"));
    EXPECT_FALSE(exists(L + "2026-05-01.access.log"));  // the link, not what it names
    EXPECT_EQ(services_test::read_file(outside_file), "precious");
    for (const char* f : {"2026-05-16.access.log", "2026-06-16.access.log", "2026-02-30.access.log", "notes.txt"})
        EXPECT_TRUE(exists(L + f)) << f;
}

TEST_F(Passes, StatsKeepsWhatIsNoDayDatabaseAndLogsAFailedDeletion) {
    const auto S = settings.StatsDir + "/";
    for (const char* f : {"2026-05-15.sqlite", "2026-05-16.sqlite", "2026-02-30.sqlite", "realtime.sqlite",
                          "history.state", "purger.lock", "collector.history.lock", "2026-05-14.sqlite-journal"})
        tree.write(std::string("stats/") + f, "x");
    tree.write("stats/2026-05-10.sqlite/inside", "x");  // a folder of that name cannot be removed as a file

    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(purger::StatsPurger(settings, clock()).Purge());
    const auto out = lines(::testing::internal::GetCapturedStderr());
    EXPECT_THAT(out, Contains("skipping stats file " + S + "2026-02-30.sqlite because its name is not a valid date ..."));
    EXPECT_THAT(out, Contains("deleting file " + S + "2026-05-15.sqlite..."));
    EXPECT_THAT(out, Contains("cannot delete " + S + "2026-05-10.sqlite: remove " + S +
                              "2026-05-10.sqlite: directory not empty"));
    EXPECT_EQ(out.back(), "Purging of stats completed successfully");
    EXPECT_FALSE(exists(S + "2026-05-15.sqlite"));
    for (const char* f : {"2026-05-16.sqlite", "2026-02-30.sqlite", "realtime.sqlite", "history.state", "purger.lock",
                          "collector.history.lock", "2026-05-14.sqlite-journal", "2026-05-10.sqlite/inside"})
        EXPECT_TRUE(exists(S + f)) << f;
}

TEST_F(Passes, ReportsDaysMonthsAndYearsNeverThroughLinks) {
    const auto R = settings.ReportsDir + "/";
    for (const char* d : {"2026-05-01", "2026-05-16", "2025-02-30", "2026-04", "2026-05", "2026-06", "2025", "2026",
                          "realtime", "2026-05-14.temp", "2025-13"})
        tree.mkdir(std::string("reports/") + d + "/users");
    tree.write("reports/2026-05/days.json", "[]");
    tree.write("reports/reporter.history.lock", "");
    tree.write("reports/2026-05-02", "");  // a file named like a day
    // An expired day whose tree links out, and a link named like an expired day.
    tree.mkdir("outside/2026-05-03");
    tree.write("outside/2026-05-03/summary.json", "{}");
    link(tree.path("outside"), "reports/2026-05-01/users/elsewhere");
    link(tree.path("outside/2026-05-03"), "reports/2026-05-03");

    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(purger::ReportsPurger(settings, clock()).Purge());
    const auto out = lines(::testing::internal::GetCapturedStderr());
    EXPECT_EQ(out, (std::vector<std::string>{
        "Purging reports folders older than 30 days...",
        "skipping reports folder " + R + "2025-02-30 because its name is not a valid date ...",
        "skipping reports folder " + R + "2026-05-16 as it is still within retention limits (age 30 < retention 30) ...",
        "deleting folder " + R + "2026-05-01...",
        "skipping reports folder " + R + "2025-13 because its name is not a valid date ...",
        "skipping reports folder " + R + "2026-05 as it is still within retention limits (age 15 < retention 30) ...",
        "skipping reports folder " + R + "2026-06 because its date 2026-06-30 00:00:00 +0200 CEST is from the future ...",
        "deleting folder " + R + "2026-04...",
        "will remove reports folder " + R + "2025 as it beyond retention limits (age 166 > retention 30) ...",
        "skipping reports folder " + R + "2026 because its date 2026-12-31 00:00:00 +0100 CET is from the future ...",
        "deleting folder " + R + "2025...",
        "Purging of reports completed successfully",
    }));
    for (const char* d : {"2026-05-01", "2026-04", "2025"}) EXPECT_FALSE(exists(R + d)) << d;
    for (const char* d : {"2026-05-16", "2025-02-30", "2026-05/days.json", "2026-06", "2026", "realtime",
                          "2026-05-14.temp", "2025-13", "reporter.history.lock", "2026-05-02", "2026-05-03"})
        EXPECT_TRUE(exists(R + d)) << d;
    EXPECT_EQ(services_test::read_file(outside_file), "precious");
    EXPECT_EQ(services_test::read_file(tree.path("outside/2026-05-03/summary.json")), "{}");
}

TEST_F(Passes, ListingErrorsAndMissingFolders) {
    // A tree not built yet is empty; a tree that cannot be listed ends the pass once, with errors.
    settings.ReportsDir = tree.path("not-yet");
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(purger::ReportsPurger(settings, clock()).Purge());
    EXPECT_EQ(lines(::testing::internal::GetCapturedStderr()).back(), "Purging of reports completed successfully");

    settings.ReportsDir = tree.write("plain", "");
    settings.StatsDir = settings.ReportsDir;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(purger::ReportsPurger(settings, clock()).Purge());
    EXPECT_FALSE(purger::StatsPurger(settings, clock()).Purge());
    const auto out = lines(::testing::internal::GetCapturedStderr());
    const std::string why = "cannot list " + settings.ReportsDir + ": open " + settings.ReportsDir + ": not a directory";
    EXPECT_EQ(out, (std::vector<std::string>{"Purging reports folders older than 30 days...", why,
                                             "Purging of reports finished with errors",
                                             "Purging stats databases older than 30 days...", why,
                                             "Purging of stats finished with errors"}));

    settings.PurgeLogs = settings.PurgeStats = settings.PurgeReports = false;
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(purger::LogsPurger(settings, clock()).Purge());
    EXPECT_TRUE(purger::StatsPurger(settings, clock()).Purge());
    EXPECT_TRUE(purger::ReportsPurger(settings, clock()).Purge());
    EXPECT_EQ(lines(::testing::internal::GetCapturedStderr()),
              (std::vector<std::string>{"Purging of logs is disabled, nothing to do",
                                        "Purging of stats is disabled, nothing to do",
                                        "Purging of reports is disabled, nothing to do"}));
}

}  // namespace
