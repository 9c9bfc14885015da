// The collector of uncategorized domains over day databases filled by the sqlite3 shell: which days,
// which rows, and the exact work-list files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "day_db.hpp"
#include "platform/files/files.hpp"
#include "services/recats/collector/collector.hpp"
#include "services/traffic/ingestor/ingestor.hpp"
#include "temp_tree.hpp"

namespace {

using services_test::read_file;
using services_test::scoped_env;
using services_test::temp_tree;

using recats_test::day;
using recats_test::make_day;
using recats_test::row;

std::string entry(const std::string& name, int hits) {
    return "    {\n        \"name\": \"" + name + "\",\n        \"hits\": " + std::to_string(hits) + "\n    }";
}

std::string list(const std::vector<std::string>& entries) {
    if (entries.empty()) return "[]";
    std::string s = "[\n";
    for (std::size_t i = 0; i < entries.size(); ++i) s += entries[i] + (i + 1 < entries.size() ? ",\n" : "\n");
    return s + "]";
}

recats::collector::Collector make_collector(const temp_tree& t, std::uint64_t min_hits, std::uint64_t last_days,
                                            std::vector<std::string> domains = {}) {
    recats::collector::Collector c;
    const auto e = recats::collector::NewCollector(t.path("stats"), min_hits, std::move(domains), last_days, c);
    EXPECT_FALSE(e) << e.text();
    return c;
}

TEST(RecatsCollector, TodaysRowsFilteredCutAndCountedIntoExactFiles) {
    temp_tree t;
    t.mkdir("stats");
    make_day(t.path("stats/" + day(0) + ".sqlite"),
             {
                 {"2001:db8::1", 7},  // cut at ":", and "2001" is no address
                 {"b.example.com:443", 6},
                 {"b.example.com:443", 1, 7, "alice", 0, "bypass"},  // not counted with the others
                 {"a.example.com:443", 5},
                 {"ignored.org", 4},
                 {"a.example.com:8443", 3},  // a second entry of the same name
                 {"x.ignored.org", 8},
                 {"exact.net", 9},
                 {"10.0.0.1:443", 10},
                 {"one.com", 1},  // below min_hits
                 {"f0.com", 11, 0},
                 {"f1.com", 11, 7, "alice", 4},
                 {"f2.com", 11, 7, "127.0.0.1"},
                 {"f3.com", 11, 7, "-"},
                 {"f4.com", 11, 7, "alice", 0, "bypass"},
                 {"f5.com", 11, 7, "alice", 0, "forward", 404},
                 {"f6.com", 11, 7, "alice", 0, "forward", 200, "GET"},
                 {"f7.com", 11, 7, "alice", 0, "forward", 200, "connect"},
             });
    make_day(t.path("stats/" + day(1) + ".sqlite"), {});
    make_day(t.path("stats/" + day(2) + ".sqlite"), {{"old.com", 50}});
    const std::string before = read_file(t.path("stats/" + day(0) + ".sqlite"));

    const auto c = make_collector(t, 2, 0, {".ignored.org", "exact.net"});
    EXPECT_EQ(c.LastDays, 2u);
    const auto e = c.Collect(t.path("out"));
    ASSERT_FALSE(e) << e.text();

    EXPECT_EQ(read_file(t.path("out/" + day(0) + ".json")),
              list({entry("2001", 7), entry("b.example.com", 6), entry("a.example.com", 5), entry("ignored.org", 4),
                    entry("a.example.com", 3)}));
    EXPECT_EQ(read_file(t.path("out/" + day(1) + ".json")), "[]");
    EXPECT_FALSE(utility::file_exists(t.path("out/" + day(2) + ".json")));
    EXPECT_FALSE(utility::file_exists(t.path("out/" + day(0) + ".json.temp")));
    // Only read: the database is as it was, with no journal left beside it.
    EXPECT_EQ(read_file(t.path("stats/" + day(0) + ".sqlite")), before);
    EXPECT_FALSE(utility::file_exists(t.path("stats/" + day(0) + ".sqlite-journal")));
}

TEST(RecatsCollector, HowManyDaysEachLastDaysSelects) {
    struct Case {
        std::int64_t last_days;
        std::vector<int> days_back;  // the work lists written
    } cases[] = {{0, {0, 1}}, {1, {0, 1}}, {2, {0, 1}}, {3, {0, 1, 2}}, {-1, {}}, {-5, {}}, {1000, {0, 1, 2, 3}}};
    temp_tree t;
    t.mkdir("stats");
    for (int back = 0; back < 4; ++back) make_day(t.path("stats/" + day(back) + ".sqlite"), {{"a.com", 1}});
    for (const auto& c : cases) {
        const std::string out = t.path("out" + std::to_string(c.last_days));
        const auto collector = make_collector(t, 0, static_cast<std::uint64_t>(c.last_days));
        ASSERT_FALSE(collector.Collect(out)) << c.last_days;
        for (int back = 0; back < 4; ++back) {
            const bool wanted = std::find(c.days_back.begin(), c.days_back.end(), back) != c.days_back.end();
            EXPECT_EQ(utility::file_exists(out + "/" + day(back) + ".json"), wanted)
                << "last_days " << c.last_days << ", " << back << " days back";
        }
    }
}

TEST(RecatsCollector, MinHitsCountsPerDayNotSummed) {
    temp_tree t;
    t.mkdir("stats");
    make_day(t.path("stats/" + day(2) + ".sqlite"), {{"c.com", 5}, {"d.com", 10}});
    make_day(t.path("stats/" + day(1) + ".sqlite"), {{"c.com", 5}, {"d.com", 9}});
    make_day(t.path("stats/" + day(0) + ".sqlite"), {{"c.com", 5}});
    ASSERT_FALSE(make_collector(t, 10, 3).Collect(t.path("out")));
    EXPECT_EQ(read_file(t.path("out/" + day(2) + ".json")), list({entry("d.com", 10)}));
    EXPECT_EQ(read_file(t.path("out/" + day(1) + ".json")), "[]");
    EXPECT_EQ(read_file(t.path("out/" + day(0) + ".json")), "[]");
    // min_hits 0 keeps every row.
    ASSERT_FALSE(make_collector(t, 0, 3).Collect(t.path("all")));
    EXPECT_EQ(read_file(t.path("all/" + day(0) + ".json")), list({entry("c.com", 5)}));
}

TEST(RecatsCollector, ExistingWorkListsStayAndLeftOverTemporariesGo) {
    temp_tree t;
    t.mkdir("stats");
    make_day(t.path("stats/" + day(0) + ".sqlite"), {{"a.com", 2}});
    make_day(t.path("stats/" + day(1) + ".sqlite"), {{"b.com", 3}});
    t.write("out/" + day(0) + ".json", "keep me");
    t.write("out/" + day(1) + ".json.temp", "half a file");
    ASSERT_FALSE(make_collector(t, 0, 2).Collect(t.path("out")));
    EXPECT_EQ(read_file(t.path("out/" + day(0) + ".json")), "keep me");
    EXPECT_EQ(read_file(t.path("out/" + day(1) + ".json")), list({entry("b.com", 3)}));
    EXPECT_FALSE(utility::file_exists(t.path("out/" + day(1) + ".json.temp")));
}

TEST(RecatsCollector, ABadDayDatabaseFailsNamingItAndEarlierDaysStay) {
    temp_tree t;
    t.mkdir("stats");
    make_day(t.path("stats/" + day(2) + ".sqlite"), {{"a.com", 2}});
    const auto bad = t.write("stats/" + day(1) + ".sqlite", std::string(4096, 'x'));
    make_day(t.path("stats/" + day(0) + ".sqlite"), {{"c.com", 2}});
    // Named like a day database, but no calendar date: skipped, not a failure.
    t.write("stats/2026-02-30.sqlite", "stray");
    t.write("stats/notes.txt", "not a day");
    const auto e = make_collector(t, 0, 3).Collect(t.path("out"));
    ASSERT_TRUE(e);
    EXPECT_NE(e.text().find(bad), std::string::npos) << e.text();
    EXPECT_NE(e.text().find("not a database"), std::string::npos) << e.text();
    EXPECT_EQ(read_file(t.path("out/" + day(2) + ".json")), list({entry("a.com", 2)}));
    EXPECT_FALSE(utility::file_exists(t.path("out/" + day(1) + ".json")));
    EXPECT_FALSE(utility::file_exists(t.path("out/" + day(1) + ".json.temp")));
    EXPECT_FALSE(utility::file_exists(t.path("out/" + day(0) + ".json")));
    EXPECT_EQ(read_file(bad), std::string(4096, 'x'));

    // A database without the records table fails the same way.
    temp_tree u;
    u.mkdir("stats");
    const auto empty = u.path("stats/" + day(0) + ".sqlite");
    ASSERT_EQ(std::system(("sqlite3 '" + empty + "' 'CREATE TABLE other (x INTEGER)'").c_str()), 0);
    const auto e2 = make_collector(u, 0, 2).Collect(u.path("out"));
    ASSERT_TRUE(e2);
    EXPECT_NE(e2.text().find(empty), std::string::npos) << e2.text();
    EXPECT_NE(e2.text().find("no such table: records"), std::string::npos) << e2.text();
}

TEST(RecatsCollector, StrayNamesAreSkippedAndTheRunGoesOn) {
    temp_tree t;
    t.mkdir("stats");
    t.write("stats/2026-02-30.sqlite", "stray");
    make_day(t.path("stats/" + day(0) + ".sqlite"), {{"a.com", 2}});
    ASSERT_FALSE(make_collector(t, 0, 2).Collect(t.path("out")));
    EXPECT_EQ(read_file(t.path("out/" + day(0) + ".json")), list({entry("a.com", 2)}));
    EXPECT_FALSE(utility::file_exists(t.path("out/2026-02-30.json")));
}

TEST(RecatsCollector, NewCollectorNeedsTheStatsFolder) {
    temp_tree t;
    recats::collector::Collector c;
    EXPECT_EQ(recats::collector::NewCollector(t.path("stats"), 0, {}, 0, c).text(),
              "folder " + t.path("stats") + " does not exist");
    t.mkdir("stats");
    for (const auto& [given, kept] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 2}, {1, 2}, {2, 2}, {7, 7}}) {
        ASSERT_FALSE(recats::collector::NewCollector(t.path("stats"), 0, {}, given, c));
        EXPECT_EQ(c.LastDays, kept) << given;
    }
    // The target folder is made as one level only.
    EXPECT_TRUE(c.Collect(t.path("no/such/out")));
}

TEST(RecatsCollector, ExcludedNames) {
    const std::vector<std::string> domains = {".example.org", "exact.net", ""};
    struct Case {
        const char* name;
        bool excluded;
    } cases[] = {
        {"a.example.org", true}, {"example.org", false}, {"b.a.example.org", true}, {"exact.net", true},
        {"sub.exact.net", false}, {"EXACT.net", false}, {"10.1.2.3", true}, {"::1", true}, {"2001", false},
        {"fe80::1", true}, {"1.2.3", false}, {"shop.com", false},
    };
    for (const auto& c : cases) EXPECT_EQ(recats::collector::shouldExclude(c.name, domains), c.excluded) << c.name;
}

TEST(RecatsCollector, AvailableFilesNByLocalCalendarDays) {
    struct retzset {
        ~retzset() { ::tzset(); }
    } again;  // destroyed last: reads the restored zone
    scoped_env tz("TZ", std::string("CET-1CEST,M3.5.0,M10.5.0/3"));
    ::tzset();
    temp_tree t;
    for (const char* d : {"2026-03-27", "2026-03-28", "2026-03-29", "2026-03-30", "2026-12-13", "2026-12-14",
                          "2026-12-15", "2026-12-16"})
        t.write(std::string("stats/") + d + ".sqlite", "");
    const auto at = [](int y, int mo, int d, int h) {
        std::tm tm{};
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_isdst = -1;
        return std::mktime(&tm);
    };
    struct Case {
        std::time_t now;
        std::int64_t n;
        std::vector<std::string> names;
    } cases[] = {
        {at(2026, 12, 16, 10), 2, {"2026-12-15.sqlite", "2026-12-16.sqlite"}},
        // At exactly midnight the day before yesterday begins at the cutoff.
        {at(2026, 12, 16, 0), 2, {"2026-12-14.sqlite", "2026-12-15.sqlite", "2026-12-16.sqlite"}},
        {at(2026, 12, 16, 0) + 1, 2, {"2026-12-15.sqlite", "2026-12-16.sqlite"}},
        {at(2026, 12, 16, 10), -1, {}},
        // Across the change to summer time.
        {at(2026, 3, 30, 1), 2, {"2026-03-29.sqlite", "2026-03-30.sqlite", "2026-12-13.sqlite", "2026-12-14.sqlite",
                                 "2026-12-15.sqlite", "2026-12-16.sqlite"}},
    };
    for (const auto& c : cases) {
        std::vector<sstore::File> files;
        ASSERT_FALSE(recats::collector::AvailableFilesN(t.path("stats"), static_cast<std::uint64_t>(c.n), files, c.now));
        std::vector<std::string> names;
        for (const auto& f : files) names.push_back(f.Name);
        EXPECT_EQ(names, c.names) << c.now << " " << c.n;
    }
    std::vector<sstore::File> files;
    EXPECT_TRUE(recats::collector::AvailableFilesN(t.path("none"), 2, files));
}

}  // namespace
