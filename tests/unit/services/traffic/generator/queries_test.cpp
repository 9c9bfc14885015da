// The report queries over fixture day databases: summary, file lists, graphs, top tables and
// time-of-day lists, the narrowing to one user or domain, and the faults of the database.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "day_db.hpp"

namespace {

using generator_test::day_db;
using generator_test::row;
using generator_test::zone;
using generator::scope;

row r(std::string ts, std::string user = "u1", std::string domain = "example.com") {
    row x;
    x.timestamp = std::move(ts);
    x.user_id = std::move(user);
    x.domain = std::move(domain);
    return x;
}

TEST(Summary, EmptyDatabaseGivesZeros) {
    day_db d({});
    generator::Summary s;
    s.request_url = 99;
    ASSERT_FALSE(generator::SummaryGenerator().Generate(d.db(), scope::all(), s));
    EXPECT_EQ(utility::to_json(s), utility::to_json(generator::Summary{}));
}

TEST(Summary, CountsSumsDistinctsAndOffensive) {
    std::vector<row> rows;
    const char* verdicts[] = {"forward", "forward", "block", "adapt", "rescan", "bypass", "error", "other"};
    int i = 0;
    for (const char* v : verdicts) {
        row x = r("2026-12-14 10:00:0" + std::to_string(i), i % 2 ? "u1" : "u2", i < 3 ? "a.com" : "b.com");
        x.verdict = v;
        x.policy = i < 5 ? "p1" : "p2";
        x.request_size = 10;
        x.response_size = 100 + i;
        x.categories = i == 0 ? 0x2 : i == 1 ? std::int64_t(0x8000000000000000ULL | 0x10000000000ULL) : 0x4;
        rows.push_back(x);
        ++i;
    }
    day_db d(rows);
    generator::Summary s;
    ASSERT_FALSE(generator::SummaryGenerator().Generate(d.db(), scope::all(), s));
    EXPECT_EQ(s.request_url, 8u);
    EXPECT_EQ(s.request_size, 80u);
    EXPECT_EQ(s.response_size, 828u);
    EXPECT_EQ(s.user_id, 2u);
    EXPECT_EQ(s.policy, 2u);
    EXPECT_EQ(s.domain, 2u);
    EXPECT_EQ(s.verdict_forward, 2u);
    EXPECT_EQ(s.verdict_block, 1u);
    EXPECT_EQ(s.verdict_adapt, 1u);
    EXPECT_EQ(s.verdict_rescan, 1u);
    EXPECT_EQ(s.verdict_bypass, 1u);
    EXPECT_EQ(s.verdict_error, 1u);
    EXPECT_EQ(s.offensive, 2u);  // bit 1, and bit 40 beside bit 63

    ASSERT_FALSE(generator::SummaryGenerator().Generate(d.db(), scope::domain("a.com"), s));
    EXPECT_EQ(s.request_url, 3u);
    EXPECT_EQ(s.verdict_block, 1u);
    ASSERT_FALSE(generator::SummaryGenerator().Generate(d.db(), scope::user("u1"), s));
    EXPECT_EQ(s.request_url, 4u);
}

// A user id is a value bound to the statement: quotes and SQL text in it select only its own rows.
TEST(Scope, UserIdsHoldingSqlSelectOnlyTheirRows) {
    const std::string tricky[] = {"x' OR '1'='1", "\"; DROP TABLE records; --", "u1' --", "%", "DOMAIN\\user"};
    std::vector<row> rows = {r("2026-12-14 10:00:00", "u1"), r("2026-12-14 10:00:01", "u2")};
    for (const auto& t : tricky) rows.push_back(r("2026-12-14 11:00:00", t, "evil.com"));
    day_db d(rows);
    for (const auto& t : tricky) {
        generator::Summary s;
        ASSERT_FALSE(generator::SummaryGenerator().Generate(d.db(), scope::user(t), s)) << t;
        EXPECT_EQ(s.request_url, 1u) << t;
        std::vector<generator::TopUser> table;
        generator::TopUser total;
        ASSERT_FALSE(generator::TopUsersGenerator(generator::top_kind::by_request_url, 10)
                         .Generate(d.db(), scope::user(t), table, total));
        ASSERT_EQ(table.size(), 1u) << t;
        EXPECT_EQ(table[0].user_id, t);
    }
    generator::Summary s;
    ASSERT_FALSE(generator::SummaryGenerator().Generate(d.db(), scope::all(), s));
    EXPECT_EQ(s.request_url, rows.size());
}

TEST(FileLists, LargestFirstLimitedWithLocalTimes) {
    zone z("Europe/Berlin");
    std::vector<row> rows;
    for (int i = 0; i < 5; ++i) {
        row x = r("2026-12-14 17:00:0" + std::to_string(i) + ".5");
        x.session = 100 + i;
        x.response_size = (i * 37) % 5 * 1000;  // 0, 2000, 4000, 1000, 3000
        x.request_size = 10 - i;
        x.request_url = "http://example.com/" + std::to_string(i);
        rows.push_back(x);
    }
    day_db d(rows);
    std::vector<generator::DownloadedFile> down;
    ASSERT_FALSE(generator::FilesGenerator(3).GenerateDownloads(d.db(), scope::all(), down));
    ASSERT_EQ(down.size(), 3u);
    EXPECT_EQ(down[0].response_size, 4000u);
    EXPECT_EQ(down[0].session, 102u);
    EXPECT_EQ(down[0].request_url, "http://example.com/2");
    EXPECT_EQ(down[0].localtime, "2026-12-14 18:00:02");
    EXPECT_EQ(down[1].response_size, 3000u);
    EXPECT_EQ(down[2].response_size, 2000u);
    std::vector<generator::UploadedFile> up;
    ASSERT_FALSE(generator::FilesGenerator(10).GenerateUploads(d.db(), scope::all(), up));
    ASSERT_EQ(up.size(), 5u);
    EXPECT_EQ(up[0].request_size, 10u);
    EXPECT_EQ(up[4].request_size, 6u);
}

// Slots with counts, by index: the expected number of slots and where the records land.
struct graph_case {
    const char* name;
    const char* tz;
    int y, m, d;
    std::vector<std::string> stamps;
    std::size_t slots;
    std::map<std::size_t, std::uint64_t> counts;
    const char* first_slot_utc;
};

TEST(GraphDaily, SlotsAreTheLocalHoursOfTheDay) {
    const graph_case cases[] = {
        {"two busy hours", "Europe/Berlin", 2026, 12, 14,
         {"2026-12-14 09:00:00", "2026-12-14 09:59:59.9", "2026-12-14 10:30:00"}, 24, {{10, 2}, {11, 1}},
         "2026-12-13 23:00:00"},
        {"clock goes forward", "Europe/Berlin", 2026, 3, 29,
         {"2026-03-28 23:00:00", "2026-03-29 21:59:59.5"}, 23, {{0, 1}, {22, 1}}, "2026-03-28 23:00:00"},
        {"clock goes back", "Europe/Berlin", 2026, 10, 25,
         {"2026-10-24 22:00:00", "2026-10-25 00:30:00", "2026-10-25 01:30:00", "2026-10-25 22:59:59"}, 25,
         {{0, 1}, {2, 1}, {3, 1}, {24, 1}}, "2026-10-24 22:00:00"},
        // Half-hour zone: the slots start at local midnight, 18:30 UTC, and hold every record of the day.
        {"half-hour zone", "Asia/Kolkata", 2026, 12, 14,
         {"2026-12-13 18:30:00", "2026-12-14 00:29:59", "2026-12-14 00:30:00", "2026-12-14 18:29:59.5"}, 24,
         {{0, 1}, {5, 1}, {6, 1}, {23, 1}}, "2026-12-13 18:30:00"},
        // Local 23:59:59.5 counts in the last slot; the records just outside the day do not.
        {"last second's fraction", "Europe/Berlin", 2026, 12, 14,
         {"2026-12-13 22:59:59.999", "2026-12-14 22:59:59.5", "2026-12-14 23:00:00"}, 24, {{23, 1}},
         "2026-12-13 23:00:00"},
        {"no record of the day", "Europe/Berlin", 2026, 12, 14, {"2026-12-15 10:00:00"}, 0, {}, ""},
    };
    for (const auto& c : cases) {
        zone z(c.tz);
        std::vector<row> rows;
        for (const auto& s : c.stamps) {
            row x = r(s);
            x.request_size = 5;
            x.verdict = "block";
            rows.push_back(x);
        }
        day_db d(rows);
        std::vector<generator::GraphRecord> g;
        ASSERT_FALSE(generator::GraphDailyGenerator(c.y, c.m, c.d).Generate(d.db(), scope::all(), g)) << c.name;
        ASSERT_EQ(g.size(), c.slots) << c.name;
        if (g.empty()) continue;
        EXPECT_EQ(g[0].timestamp, c.first_slot_utc) << c.name;
        EXPECT_EQ(g[0].localtime.substr(11), "00:00:00") << c.name;
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < g.size(); ++i) {
            const auto it = c.counts.find(i);
            const std::uint64_t want = it == c.counts.end() ? 0 : it->second;
            EXPECT_EQ(g[i].request_url, want) << c.name << " slot " << i;
            EXPECT_EQ(g[i].verdict_block, want) << c.name << " slot " << i;
            EXPECT_EQ(g[i].request_size, 5 * want) << c.name << " slot " << i;
            EXPECT_EQ(g[i].epoch % 3600000, g[0].epoch % 3600000) << "whole hours apart";
            if (i) {
                EXPECT_EQ(g[i].epoch - g[i - 1].epoch, 3600000u) << c.name;
            }
            total += g[i].request_url;
        }
        std::uint64_t want_total = 0;
        for (const auto& [slot, n] : c.counts) want_total += n;
        EXPECT_EQ(total, want_total) << c.name;
    }
}

TEST(GraphRealtime, SecondsBeforeTheNewestOne) {
    zone z("Europe/Berlin");
    std::vector<row> rows;
    for (int s = 50; s < 60; ++s) rows.push_back(r("2026-12-14 17:00:" + std::to_string(s) + ".5"));
    rows.push_back(r("2026-12-14 17:00:55.1"));
    rows.push_back(r("2026-12-14 16:58:00"));  // before the window
    day_db d(rows);
    std::vector<generator::GraphRecord> g;
    ASSERT_FALSE(generator::GraphRealtimeGenerator(60).Generate(d.db(), scope::all(), g));
    ASSERT_EQ(g.size(), 60u);
    EXPECT_EQ(g.front().timestamp, "2026-12-14 16:59:59");
    EXPECT_EQ(g.back().timestamp, "2026-12-14 17:00:58");
    EXPECT_EQ(g.back().localtime, "2026-12-14 18:00:58");
    EXPECT_EQ(g[0].request_url, 0u);
    EXPECT_EQ(g[51].request_url, 1u);  // 17:00:50
    EXPECT_EQ(g[56].request_url, 2u);  // 17:00:55
    std::uint64_t total = 0;
    for (const auto& x : g) total += x.request_url;
    EXPECT_EQ(total, 10u);  // the newest second is not in the graph

    ASSERT_FALSE(generator::GraphRealtimeGenerator(0).Generate(d.db(), scope::all(), g));
    EXPECT_TRUE(g.empty());
    day_db empty({});
    ASSERT_FALSE(generator::GraphRealtimeGenerator(60).Generate(empty.db(), scope::all(), g));
    EXPECT_TRUE(g.empty());
}

std::vector<row> users_with_counts(const std::vector<std::pair<std::string, int>>& counts) {
    std::vector<row> rows;
    for (const auto& [user, n] : counts)
        for (int i = 0; i < n; ++i) rows.push_back(r("2026-12-14 10:00:00", user));
    return rows;
}

TEST(TopUsers, PercentagesOfTheTopRowsTiesByName) {
    day_db d(users_with_counts({{"c", 1}, {"a", 1}, {"b", 1}, {"d", 1}, {"big", 4}}));
    std::vector<generator::TopUser> t;
    generator::TopUser total;
    ASSERT_FALSE(generator::TopUsersGenerator(generator::top_kind::by_request_url, 4)
                     .Generate(d.db(), scope::all(), t, total));
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[0].user_id, "big");
    EXPECT_EQ(t[0].value_percent, 57u);  // 4 of 7, the total of the rows kept
    EXPECT_EQ(t[1].user_id, "a");
    EXPECT_EQ(t[2].user_id, "b");
    EXPECT_EQ(t[3].user_id, "c");
    EXPECT_EQ(t[1].value_percent, 14u);
    EXPECT_EQ(total.user_id, "total");
    EXPECT_EQ(total.value, 7u);
    EXPECT_EQ(total.value_percent, 0u);

    day_db thirds(users_with_counts({{"x", 1}, {"y", 1}, {"z", 1}}));
    ASSERT_FALSE(generator::TopUsersGenerator(generator::top_kind::by_request_url, 10)
                     .Generate(thirds.db(), scope::all(), t, total));
    ASSERT_EQ(t.size(), 3u);
    for (const auto& u : t) EXPECT_EQ(u.value_percent, 33u);
}

TEST(TopUsers, EveryKindAndItsZeroRule) {
    std::vector<row> rows;
    row a = r("2026-12-14 10:00:00", "a");
    a.request_size = 10;
    a.response_size = 1;
    a.verdict = "block";
    row b = r("2026-12-14 10:00:00", "b");
    b.request_size = 1;
    b.response_size = 10;
    b.verdict = "bypass";
    b.categories = 0x1000;
    row c = r("2026-12-14 10:00:00", "c");
    rows = {a, b, c, c};
    day_db d(rows);
    struct Case {
        generator::top_kind kind;
        std::vector<std::pair<std::string, std::uint64_t>> want;
    } cases[] = {
        {generator::top_kind::by_request_size, {{"a", 10}, {"b", 1}, {"c", 0}}},
        {generator::top_kind::by_request_url, {{"c", 2}, {"a", 1}, {"b", 1}}},
        {generator::top_kind::by_response_size, {{"b", 10}, {"a", 1}, {"c", 0}}},
        {generator::top_kind::blocked, {{"a", 1}}},
        {generator::top_kind::offensive, {{"b", 1}}},
        {generator::top_kind::excluded, {{"b", 1}}},
    };
    for (const auto& c : cases) {
        std::vector<generator::TopUser> t;
        generator::TopUser total;
        ASSERT_FALSE(generator::TopUsersGenerator(c.kind, 10).Generate(d.db(), scope::all(), t, total));
        std::vector<std::pair<std::string, std::uint64_t>> got;
        for (const auto& u : t) got.emplace_back(u.user_id, u.value);
        EXPECT_EQ(got, c.want) << generator::top_kind_name(c.kind);
    }
    // No rows: an empty table and a total of 0.
    day_db empty({});
    std::vector<generator::TopUser> t;
    generator::TopUser total{"x", 5, 5};
    ASSERT_FALSE(generator::TopUsersGenerator(generator::top_kind::blocked, 10).Generate(empty.db(), scope::all(), t, total));
    EXPECT_EQ(utility::to_json(t), "[]");
    EXPECT_EQ(total.value, 0u);
    EXPECT_EQ(total.user_id, "total");
}

TEST(TopDomains, ExcludedDomainDroppedAfterTheLimit) {
    std::vector<row> rows;
    for (int i = 0; i < 5; ++i) rows.push_back(r("2026-12-14 10:00:00", "u" + std::to_string(i % 2), generator::hosts::excluded_top_domain));
    rows.push_back(r("2026-12-14 10:00:00", "u1", "a.com"));
    rows.push_back(r("2026-12-14 10:00:00", "u2", "a.com"));
    rows.push_back(r("2026-12-14 10:00:00", "u1", "b.com"));
    rows.push_back(r("2026-12-14 10:00:00", "u1", "c.com"));
    day_db d(rows);
    std::vector<generator::TopDomain> t;
    generator::TopDomain total;
    ASSERT_FALSE(generator::TopDomainsGenerator(generator::top_kind::by_request_url, 3)
                     .Generate(d.db(), scope::all(), t, total));
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].domain, "a.com");
    EXPECT_EQ(t[0].user_id, 2u);
    EXPECT_EQ(t[0].value_percent, 66u);
    EXPECT_EQ(t[1].domain, "b.com");
    EXPECT_EQ(t[1].value_percent, 33u);
    EXPECT_EQ(utility::to_json(total), utility::to_json(generator::TopDomain{"total", 0, "", 0, 3, 0}));
}

TEST(TopDomains, MaskWithBit63BeatsSmallerMasks) {
    std::vector<row> rows;
    for (const std::uint64_t mask : {0x4ULL, 0x8000000000000002ULL, 0x2ULL}) {
        row x = r("2026-12-14 10:00:00", "u1", "mixed.com");
        x.categories = static_cast<std::int64_t>(mask);
        rows.push_back(x);
    }
    for (const std::uint64_t mask : {0x4ULL, 0x80000000000000ULL | 0x8ULL}) {
        row x = r("2026-12-14 10:00:00", "u1", "plain.com");
        x.categories = static_cast<std::int64_t>(mask);
        rows.push_back(x);
    }
    {
        row x = r("2026-12-14 10:00:00", "u1", "negatives.com");
        x.categories = static_cast<std::int64_t>(0xF000000000000000ULL);
        rows.push_back(x);
        x.categories = static_cast<std::int64_t>(0xFF00000000002000ULL);
        rows.push_back(x);
    }
    day_db d(rows);
    std::vector<generator::TopDomain> t;
    generator::TopDomain total;
    ASSERT_FALSE(generator::TopDomainsGenerator(generator::top_kind::by_request_url, 10)
                     .Generate(d.db(), scope::all(), t, total));
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].domain, "mixed.com");
    EXPECT_EQ(t[0].categories, 0x8000000000000002ULL);
    EXPECT_EQ(t[0].categories_str, "adult_themes_sexuality");  // bit 63 has no name
    EXPECT_EQ(t[1].domain, "negatives.com");
    EXPECT_EQ(t[1].categories, 0xFF00000000002000ULL);
    EXPECT_EQ(t[1].categories_str, "dating");
    EXPECT_EQ(t[2].domain, "plain.com");
    EXPECT_EQ(t[2].categories, 0x80000000000008ULL);
    EXPECT_EQ(t[2].categories_str, "alcohol_tobacco, generative_ai");
}

TEST(TimeOfDay, LocalHoursPerDomainLargestFirst) {
    zone z("Asia/Kolkata");
    std::vector<row> rows;
    auto add = [&](const char* ts, const char* domain, int size) {
        row x = r(ts, "u1", domain);
        x.request_size = size;
        x.response_size = 2 * size;
        rows.push_back(x);
    };
    add("2026-12-14 04:29:59", "b.com", 10);   // local 09:59
    add("2026-12-14 04:30:00", "b.com", 10);   // local 10:00
    add("2026-12-14 04:45:00", "b.com", 10);   // local 10:15
    add("2026-12-13 18:30:00", "a.com", 100);  // local 00:00
    add("2026-12-14 18:29:59", "c.com", 1);    // local 23:59
    add("2026-12-14 18:00:00", "c.com", 1);    // local 23:30
    add("2026-12-14 10:00:00", "d.com", 1);
    day_db d(rows);
    std::vector<generator::TimeOfDayRecord> t;
    ASSERT_FALSE(generator::TimeOfDayGenerator(generator::time_of_day_measure::request_url, 3)
                     .Generate(d.db(), scope::all(), t));
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].name, "b.com");
    EXPECT_EQ(t[0].timeofday.hours[9], 1u);
    EXPECT_EQ(t[0].timeofday.hours[10], 2u);
    EXPECT_EQ(t[0].total.value, 3u);
    EXPECT_EQ(t[0].total.value_percent, 42u);  // 3 of the 7 records of every domain
    EXPECT_EQ(t[1].name, "c.com");             // 2 records, ahead of a.com and d.com
    EXPECT_EQ(t[1].timeofday.hours[23], 2u);
    EXPECT_EQ(t[2].name, "a.com");  // ties by name: a.com before d.com
    EXPECT_EQ(t[2].timeofday.hours[0], 1u);
    EXPECT_EQ(t[2].total.value_percent, 14u);

    ASSERT_FALSE(generator::TimeOfDayGenerator(generator::time_of_day_measure::response_size, 10)
                     .Generate(d.db(), scope::all(), t));
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[0].name, "a.com");
    EXPECT_EQ(t[0].total.value, 200u);
    ASSERT_FALSE(generator::TimeOfDayGenerator(generator::time_of_day_measure::request_size, 10)
                     .Generate(d.db(), scope::domain("b.com"), t));
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].timeofday.hours[10], 20u);
    EXPECT_EQ(t[0].total.value_percent, 100u);
}

// Every family once, with the error it returned.
std::vector<std::pair<std::string, utility::error>> run_every_family(generator::connection& db, const scope& s) {
    struct no_lookup : generator::video_lookup {
        utility::error Lookup(const std::string&, generator::video_details&) override { return {}; }
    } lookup;
    std::vector<std::pair<std::string, utility::error>> out;
    std::vector<generator::DownloadedFile> down;
    std::vector<generator::UploadedFile> up;
    std::vector<generator::GraphRecord> g;
    generator::Summary sum;
    out.emplace_back("downloads", generator::FilesGenerator(10).GenerateDownloads(db, s, down));
    out.emplace_back("uploads", generator::FilesGenerator(10).GenerateUploads(db, s, up));
    out.emplace_back("daily graph", generator::GraphDailyGenerator(2026, 12, 14).Generate(db, s, g));
    out.emplace_back("real-time graph", generator::GraphRealtimeGenerator(60).Generate(db, s, g));
    out.emplace_back("summary", generator::SummaryGenerator().Generate(db, s, sum));
    for (auto k : generator::top_kinds) {
        std::vector<generator::TopUser> tu;
        generator::TopUser u;
        out.emplace_back(std::string("top users ") + generator::top_kind_name(k),
                         generator::TopUsersGenerator(k, 10).Generate(db, s, tu, u));
        std::vector<generator::TopDomain> td;
        generator::TopDomain dm;
        out.emplace_back(std::string("top domains ") + generator::top_kind_name(k),
                         generator::TopDomainsGenerator(k, 10).Generate(db, s, td, dm));
    }
    for (auto m : {generator::time_of_day_measure::request_url, generator::time_of_day_measure::request_size,
                   generator::time_of_day_measure::response_size}) {
        std::vector<generator::TimeOfDayRecord> t;
        out.emplace_back("time of day", generator::TimeOfDayGenerator(m, 10).Generate(db, s, t));
    }
    std::vector<generator::Search> searches;
    out.emplace_back("searches", generator::SearchesGenerator().Generate(db, s, searches));
    std::vector<generator::Video> videos;
    out.emplace_back("videos", generator::VideosGenerator(lookup).Generate(db, s, videos));
    return out;
}

std::string schema(const std::string& db) {
    const std::string cmd = "sqlite3 '" + db + "' .schema";
    std::string text;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
        ::pclose(p);
    }
    return text;
}

TEST(Database, EveryFamilyLeavesTheFileByteIdentical) {
    zone z("Europe/Berlin");
    std::vector<row> rows = {r("2026-12-14 10:00:00.5"), r("2026-12-14 11:00:00", "u2", "google.com")};
    rows[1].request_url = "https://www.google.com/search?q=x";
    day_db d(rows);
    const std::string before = services_test::read_file(d.path());
    const std::string schema_before = schema(d.path());
    ASSERT_NE(schema_before.find("CREATE TABLE records"), std::string::npos);
    for (const auto& s : {scope::all(), scope::user("u2"), scope::domain("google.com")})
        for (const auto& [name, e] : run_every_family(d.db(), s)) EXPECT_FALSE(e) << name << ": " << e.text();
    ASSERT_FALSE(d.db().close());
    EXPECT_EQ(services_test::read_file(d.path()), before);
    EXPECT_EQ(schema(d.path()), schema_before);
    EXPECT_EQ(schema_before.find("VIEW"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(d.path() + "-journal"));
}

TEST(Database, FaultsEndEveryFamilyWithAnError) {
    services_test::temp_tree t;
    struct Case {
        const char* name;
        std::function<std::string()> make;  // the file's path
        const char* message;                // part of every family's error, "" for any
    } cases[] = {
        {"not a database", [&] { return t.write("text.sqlite", std::string(4096, 'x')); }, "not a database"},
        {"no records table",
         [&] {
             const auto p = t.path("other.sqlite");
             generator_test::shell(p, "CREATE TABLE other (x INTEGER);\n");
             return p;
         },
         "no such table: records"},
    };
    for (const auto& c : cases) {
        const auto path = c.make();
        const auto before = services_test::read_file(path);
        generator::connection db;
        ASSERT_FALSE(generator::open_report_database(path, db)) << c.name;
        for (const auto& [name, e] : run_every_family(db, scope::all())) {
            ASSERT_TRUE(e) << c.name << ", " << name;
            EXPECT_NE(e.text().find(c.message), std::string::npos) << c.name << ", " << name << ": " << e.text();
        }
        ASSERT_FALSE(db.close());
        EXPECT_EQ(services_test::read_file(path), before) << c.name;
    }
}

// A negative size fails the families that read or sum it; a time stamp that does not parse fails those
// that read or convert it. The rest still run over the same file.
TEST(Database, NegativeCountsAndBadTimeStampsAreErrors) {
    zone z("Europe/Berlin");
    {
        std::vector<row> rows = {r("2026-12-14 10:00:00")};
        rows[0].request_size = -5;
        rows[0].response_size = -7;
        day_db d(rows);
        const std::set<std::string> fail = {"downloads", "uploads", "daily graph", "real-time graph", "summary",
                                            "top users by_request_size", "top users by_response_size",
                                            "top domains by_request_size", "top domains by_response_size",
                                            "time of day"};
        int tod = 0;
        for (const auto& [name, e] : run_every_family(d.db(), scope::all())) {
            const bool expect_fail = fail.count(name) && !(name == "time of day" && tod++ == 0);
            EXPECT_EQ(static_cast<bool>(e), expect_fail) << name << ": " << e.text();
            if (e) {
                EXPECT_NE(e.text().find("negative"), std::string::npos) << name << ": " << e.text();
            }
        }
    }
    {
        std::vector<row> rows = {r("2026-12-14 10:00:00"), r("2026-12-14 1O:00:00")};
        rows[1].domain = "youtube.com";
        rows[1].request_url = "https://www.youtube.com/watch?v=abc";
        day_db d(rows);
        for (const auto& [name, e] : run_every_family(d.db(), scope::all())) {
            const bool reads_time = name == "downloads" || name == "uploads" || name == "daily graph" ||
                                    name == "real-time graph" || name == "time of day" || name == "videos";
            EXPECT_EQ(static_cast<bool>(e), reads_time) << name << ": " << e.text();
        }
    }
}

// A collector's commit in progress holds the file locked; the query waits for it and sees its rows.
TEST(Database, WaitsForACommitInProgress) {
    day_db d({r("2026-12-14 10:00:00")});
    ingestor::sqlite::connection writer;
    ASSERT_FALSE(writer.open(d.path(), SQLITE_OPEN_READWRITE));
    ASSERT_FALSE(writer.exec("BEGIN EXCLUSIVE"));
    ASSERT_FALSE(writer.exec(
        "INSERT INTO records (timestamp, milliseconds, session, user_id, user_ip, user_name, request_size, "
        "response_size, response_code, response_status, response_time, request_method, categories, verdict, "
        "scan_time, policy, member, module, param1, param2, domain, request_url) VALUES ('2026-12-14 10:00:01', "
        "0, 1, 'u9', '', '', 0, 0, 200, '', 0, 'GET', 0, 'forward', 0, '', '', '', '', '', 'x.com', 'http://x.com/')"));
    std::thread commit([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(writer.exec("COMMIT"));
    });
    generator::Summary s;
    const auto e = generator::SummaryGenerator().Generate(d.db(), scope::all(), s);
    commit.join();
    ASSERT_FALSE(e) << e.text();
    EXPECT_EQ(s.request_url, 2u);
}

}  // namespace
