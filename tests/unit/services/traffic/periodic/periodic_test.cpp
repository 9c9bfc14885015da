// The month and year builders over small hand-written day and month trees, and one month merged from
// day trees that the daily builder made from fixture databases, checked against the sqlite3 shell
// over all those days together.
#include "services/traffic/periodic/periodic.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>

#include "day_db.hpp"
#include "services/traffic/specific/specific.hpp"
#include "services/utility/json_record.hpp"
#include "succeeded.hpp"
#include "temp_tree.hpp"

namespace {

namespace fs = std::filesystem;
using namespace generator;
using services_test::temp_tree;

config::Options options(std::uint64_t limit = 10) {
    config::Options o;
    o.Limit = limit;
    return o;
}

// A sub-period tree written file by file.
struct tree_writer {
    const temp_tree& tree;
    std::string root;
    template <class R>
    const tree_writer& put(const std::string& rel, const R& record) const {
        tree.write(root + "/" + rel, utility::to_json(record));
        return *this;
    }
    const tree_writer& raw(const std::string& rel, const std::string& text) const {
        tree.write(root + "/" + rel, text);
        return *this;
    }
};

template <class R>
R read(const std::string& path) {
    R out{};
    auto e = utility::Deserialize(path, out);
    EXPECT_FALSE(e) << path << ": " << e.text();
    return out;
}

std::vector<TopUser> users(std::initializer_list<std::pair<const char*, std::uint64_t>> rows) {
    std::vector<TopUser> out;
    for (const auto& [id, value] : rows) out.push_back({id, value, 0});
    return out;
}

std::string table_text(const std::vector<TopUser>& rows) {
    std::string out;
    for (const auto& r : rows) out += r.user_id + "=" + std::to_string(r.value) + "/" + std::to_string(r.value_percent) + " ";
    return out;
}

GraphRecord slot(const std::string& utc, std::uint64_t requests) {
    GraphRecord g;
    EXPECT_FALSE(g.SetTimestamp(utc));
    g.request_url = requests;
    g.response_size = requests * 100;
    return g;
}

class PeriodicTest : public ::testing::Test {
protected:
    temp_tree tree;
    std::string target = tree.mkdir("month");
    tree_writer day(const std::string& name) const { return {tree, name}; }
    periodic::folders sub(std::initializer_list<const char*> names) const {
        periodic::folders out;
        for (const char* n : names) out.push_back(tree.path(n));
        return out;
    }
    std::string build_month(const std::string& interval, const periodic::folders& days, std::uint64_t limit = 10,
                            utility::error* result = nullptr) {
        ::testing::internal::CaptureStderr();
        auto e = periodic::MonthlyBuilder(interval, target, options(limit)).Build(days);
        const auto log = ::testing::internal::GetCapturedStderr();
        if (result) *result = e;
        else EXPECT_FALSE(e) << e.text();
        return log;
    }
};

TEST_F(PeriodicTest, AMonthWithoutDayTreesHasZerosEmptyTablesAndOnePointPerDay) {
    generator_test::zone tz("UTC0");
    build_month("2026-12", sub({"2026-12-01", "2026-12-02"}));
    EXPECT_EQ(services_test::read_file(target + "/summary.json"), utility::to_json(Summary{}));
    for (const char* f : {"downloaded_files.json", "uploaded_files.json"})
        EXPECT_EQ(services_test::read_file(target + "/" + f), "[]") << f;
    for (const auto kind : top_kinds) {
        const std::string k = top_kind_name(kind);
        EXPECT_EQ(services_test::read_file(target + "/users/top_users_" + k + ".table.json"), "[]");
        EXPECT_EQ(services_test::read_file(target + "/domains/top_domains_" + k + ".table.json"), "[]");
        EXPECT_EQ(read<TopUser>(target + "/users/top_users_" + k + ".total.json").user_id, "total");
        EXPECT_EQ(read<TopDomain>(target + "/domains/top_domains_" + k + ".total.json").value, 0u);
    }
    for (const char* family : {"users", "domains"})
        for (const auto& e : fs::directory_iterator(target + "/" + family)) EXPECT_FALSE(e.is_directory()) << e.path();
    const auto graph = read<std::vector<GraphRecord>>(target + "/graph.json");
    ASSERT_EQ(graph.size(), 31u);
    EXPECT_EQ(graph.front().timestamp, "2026-12-01 00:00:00");
    EXPECT_EQ(graph.back().timestamp, "2026-12-31 00:00:00");
    const auto g = read<Generated>(target + "/generated.json");
    EXPECT_TRUE(g.success);
    EXPECT_EQ(g.error, "");
    EXPECT_FALSE(g.generated.is_zero());
}

TEST_F(PeriodicTest, TopUserTablesAreMergedByNameSortedAndCut) {
    day("d1").put("users/top_users_by_request_url.table.json", users({{"alice", 10}}));
    day("d2").put("users/top_users_by_request_url.table.json", users({{"bob", 30}, {"alice", 5}}));
    struct kase {
        std::uint64_t limit;
        std::string table;
        std::uint64_t total;
    } cases[] = {{10, "bob=30/66 alice=15/33 ", 45}, {1, "bob=30/100 ", 30}, {0, "", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        std::vector<TopUser> rows;
        TopUser total;
        ASSERT_FALSE(periodic::UsersAggregator(c.limit).Aggregate("top_users_by_request_url.table.json",
                                                                  sub({"d1/users", "d2/users", "d3/users"}), rows, total));
        EXPECT_EQ(table_text(rows), c.table);
        EXPECT_EQ(total.user_id, "total");
        EXPECT_EQ(total.value, c.total);
        EXPECT_EQ(total.value_percent, 0u);
    }
    // Through the tree, the other kinds that no day has are empty.
    build_month("2026-12", sub({"d1", "d2"}));
    EXPECT_EQ(table_text(read<std::vector<TopUser>>(target + "/users/top_users_by_request_url.table.json")),
              "bob=30/66 alice=15/33 ");
    EXPECT_EQ(read<TopUser>(target + "/users/top_users_by_request_url.total.json").value, 45u);
    EXPECT_EQ(services_test::read_file(target + "/users/top_users_blocked.table.json"), "[]");
    EXPECT_TRUE(fs::is_directory(target + "/users/alice"));
    EXPECT_TRUE(fs::is_directory(target + "/users/bob"));
}

TEST_F(PeriodicTest, AMergedDomainKeepsTheEarliestDaysCategoriesAndUsers) {
    day("d1").put("domains/top_domains_by_request_size.table.json",
                  std::vector<TopDomain>{{"shop.test", 0x2, "adult_themes_sexuality", 3, 100, 100}});
    day("d2").put("domains/top_domains_by_request_size.table.json",
                  std::vector<TopDomain>{{"news.test", 0, "", 1, 120, 50}, {"shop.test", 0x8, "alcohol_tobacco", 7, 40, 50}});
    std::vector<TopDomain> rows;
    TopDomain total;
    ASSERT_FALSE(periodic::DomainsAggregator(10).Aggregate("top_domains_by_request_size.table.json",
                                                           sub({"d1/domains", "d2/domains"}), rows, total));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(utility::to_json_compact(rows[0]),
              utility::to_json_compact(TopDomain{"shop.test", 0x2, "adult_themes_sexuality", 3, 140, 53}));
    EXPECT_EQ(utility::to_json_compact(rows[1]), utility::to_json_compact(TopDomain{"news.test", 0, "", 1, 120, 46}));
    EXPECT_EQ(utility::to_json_compact(total), utility::to_json_compact(TopDomain{"total", 0, "", 0, 260, 0}));
}

TEST_F(PeriodicTest, TimeOfDayPercentagesAreOfAllDomainsAlsoThoseCut) {
    auto rec = [](const char* name, int hour, std::uint64_t value) {
        TimeOfDayRecord r;
        r.name = name;
        r.timeofday.AssignHour(hour, value);
        r.total = {999, 99};  // ignored by the merge
        return r;
    };
    day("d1").put("time_of_day_by_request_url.json", std::vector<TimeOfDayRecord>{rec("b", 10, 2), rec("a", 10, 1)});
    day("d2").put("time_of_day_by_request_url.json", std::vector<TimeOfDayRecord>{rec("a", 11, 1)});
    for (const std::uint64_t limit : {10u, 1u}) {
        SCOPED_TRACE(limit);
        std::vector<TimeOfDayRecord> out;
        ASSERT_FALSE(periodic::TimeOfDayAggregator(limit).Aggregate("time_of_day_by_request_url.json", sub({"d1", "d2"}), out));
        ASSERT_EQ(out.size(), limit == 1 ? 1u : 2u);
        for (const auto& r : out) {
            EXPECT_EQ(r.total.value, 2u) << r.name;
            EXPECT_EQ(r.total.value_percent, 50u) << r.name;
        }
        const auto a = std::find_if(out.begin(), out.end(), [](const auto& r) { return r.name == "a"; });
        if (a != out.end()) {
            EXPECT_EQ(a->timeofday.hours[10], 1u);
            EXPECT_EQ(a->timeofday.hours[11], 1u);
        }
    }
}

TEST_F(PeriodicTest, AnIpv6UsersFoldersOfTheDaysAreMergedIntoOne) {
    for (const auto& [d, n] : {std::pair{"d1", 3u}, std::pair{"d2", 5u}}) {
        Summary s;
        s.request_url = n;
        s.domain = n;
        day(d).put("users/top_users_by_request_url.table.json", users({{"fe80::1", n}}))
            .put("users/fe80__1/summary.json", s)
            .put("users/fe80__1/searches.json", std::vector<Search>{{"fe80::1", std::string("term ") + d, "google"}})
            .put("users/fe80__1/domains/top_domains_by_request_url.table.json",
                 std::vector<TopDomain>{{"example.com", 0, "", 1, n, 100}});
    }
    const auto log = build_month("2026-12", sub({"d1", "d2"}));
    const std::string u = target + "/users/fe80__1";
    const auto s = read<Summary>(u + "/summary.json");
    EXPECT_EQ(s.request_url, 8u);
    EXPECT_EQ(s.domain, 5u);  // the largest day's distinct count
    EXPECT_EQ(read<std::vector<Search>>(u + "/searches.json"),
              (std::vector<Search>{{"fe80::1", "term d1", "google"}, {"fe80::1", "term d2", "google"}}));
    const auto domains = read<std::vector<TopDomain>>(u + "/domains/top_domains_by_request_url.table.json");
    ASSERT_EQ(domains.size(), 1u);
    EXPECT_EQ(domains[0].value, 8u);
    EXPECT_EQ(read<std::vector<GraphRecord>>(u + "/graph.json").size(), 31u);
    EXPECT_NE(log.find("detailed reports for 1 users:\n"), std::string::npos) << log;
    EXPECT_NE(log.find("    fe80::1, took "), std::string::npos) << log;
    // The user's folder holds no domain folders.
    for (const auto& e : fs::directory_iterator(u + "/domains")) EXPECT_FALSE(e.is_directory()) << e.path();
}

TEST_F(PeriodicTest, TheMonthGraphHasOnePointPerDayStampedAtLocalMidnight) {
    struct kase {
        const char* tz;
        const char* month;
        std::vector<std::pair<std::string, std::string>> days;  // folder, UTC text of its first slot
        std::size_t points;
        std::map<int, std::uint64_t> data;  // day of month -> requests
        const char* first_zero_utc;         // timestamp of the first zero point
    } cases[] = {
        {"Europe/Berlin", "2026-12", {{"2026-12-01", "2026-11-30 23:00:00"}, {"2026-12-15", "2026-12-14 23:00:00"}},
         31, {{1, 1}, {15, 15}}, "2026-12-01 23:00:00"},
        // The clock goes back on 25 October: no extra point, and the days after it keep their data.
        {"Europe/Berlin", "2026-10",
         {{"2026-10-24", "2026-10-23 22:00:00"}, {"2026-10-25", "2026-10-24 22:00:00"},
          {"2026-10-26", "2026-10-25 23:00:00"}, {"2026-10-31", "2026-10-30 23:00:00"}},
         31, {{24, 24}, {25, 25}, {26, 26}, {31, 31}}, "2026-09-30 22:00:00"},
        // Forward on 29 March.
        {"Europe/Berlin", "2026-03", {{"2026-03-29", "2026-03-28 23:00:00"}, {"2026-03-30", "2026-03-29 22:00:00"}},
         31, {{29, 29}, {30, 30}}, "2026-02-28 23:00:00"},
        {"UTC0", "2024-02", {{"2024-02-29", "2024-02-29 00:00:00"}}, 29, {{29, 29}}, "2024-02-01 00:00:00"},
        {"UTC0", "2026-13", {}, 0, {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " " + c.month);
        generator_test::zone tz(c.tz);
        temp_tree t;
        periodic::folders folders;
        for (const auto& [name, utc] : c.days) {
            const int d = std::stoi(name.substr(8));
            std::int64_t start = 0;
            ASSERT_TRUE(parse_utc_text(utc, start));
            // A day graph of hourly slots; the merged point sums them.
            tree_writer{t, name}.put("graph.json", std::vector<GraphRecord>{slot(utc, d - 1), slot(utc_text(start + 3600), 1)});
            folders.push_back(t.path(name));
        }
        const std::string out = t.mkdir("out");
        ASSERT_FALSE(periodic::GraphBuilder(c.month, out, options()).Build(folders));
        const auto graph = read<std::vector<GraphRecord>>(out + "/graph.json");
        ASSERT_EQ(graph.size(), c.points);
        bool first_zero = true;
        for (std::size_t i = 0; i < graph.size(); ++i) {
            const int d = static_cast<int>(i) + 1;
            const auto& p = graph[i];
            const auto it = c.data.find(d);
            EXPECT_EQ(p.request_url, it == c.data.end() ? 0u : it->second) << d;
            EXPECT_EQ(p.response_size, it == c.data.end() ? 0u : (it->second - 1) * 100 + 100) << d;
            // Every point starts at its day's local midnight.
            std::int64_t s = 0;
            ASSERT_TRUE(parse_utc_text(p.timestamp, s));
            EXPECT_EQ(p.localtime, std::string(c.month) + "-" + (d < 10 ? "0" : "") + std::to_string(d) + " 00:00:00");
            EXPECT_EQ(p.epoch, static_cast<std::uint64_t>(s) * 1000);
            if (it == c.data.end() && first_zero) {
                EXPECT_EQ(p.timestamp, c.first_zero_utc);
                first_zero = false;
            }
        }
    }
}

TEST_F(PeriodicTest, TheYearGraphHasTwelvePoints) {
    generator_test::zone tz("Europe/Berlin");
    day("2026-03").put("graph.json", std::vector<GraphRecord>{slot("2026-02-28 23:00:00", 7), slot("2026-03-01 23:00:00", 1)});
    day("2026-04").put("graph.json", std::vector<GraphRecord>{slot("2026-03-31 22:00:00", 4)});
    day("2026-05").put("graph.json", std::vector<GraphRecord>{});  // a month without traffic
    const std::string out = tree.mkdir("2026");
    ASSERT_FALSE(periodic::YearlyBuilder("2026", out, options()).Build(sub({"2026-03", "2026-04", "2026-05", "2026-06"})));
    const auto graph = read<std::vector<GraphRecord>>(out + "/graph.json");
    ASSERT_EQ(graph.size(), 12u);
    for (int m = 1; m <= 12; ++m) {
        EXPECT_EQ(graph[m - 1].request_url, m == 3 ? 8u : m == 4 ? 4u : 0u) << m;
        EXPECT_EQ(graph[m - 1].localtime.substr(0, 8), std::string(m < 10 ? "2026-0" : "2026-") + std::to_string(m) + "-");
    }
    EXPECT_EQ(graph[0].timestamp, "2025-12-31 23:00:00");
    EXPECT_EQ(graph[6].timestamp, "2026-06-30 22:00:00");
    EXPECT_TRUE(read<Generated>(out + "/generated.json").success);
}

TEST_F(PeriodicTest, VideosComeNewestFirstCutAndSearchesInDayOrder) {
    auto video = [](const char* when, const char* id) {
        Video v;
        v.localtime = when;
        v.video_id = id;
        v.user_id = "u";
        return v;
    };
    day("d1").put("videos.json", std::vector<Video>{video("2026-12-01T10:00:00Z", "a"), video("2026-12-01T23:00:00.5Z", "b")})
        .put("searches.json", std::vector<Search>{{"u", "z", "bing"}, {"u", "a", "google"}});
    day("d2").put("videos.json", std::vector<Video>{video("2026-12-02T08:00:00Z", "c"), video("2026-12-01T23:00:00Z", "d")})
        .put("searches.json", std::vector<Search>{{"u", "m", "unknown"}});
    const std::string out = tree.mkdir("u");
    ASSERT_FALSE(periodic::VideosBuilder(out, options(3)).Build(sub({"d1", "d2", "d3"})));
    ASSERT_FALSE(periodic::SearchesBuilder(out).Build(sub({"d1", "d2", "d3"})));
    std::string ids;
    for (const auto& v : read<std::vector<Video>>(out + "/videos.json")) ids += v.video_id;
    EXPECT_EQ(ids, "cbd");  // b is half a second newer than d
    EXPECT_EQ(read<std::vector<Search>>(out + "/searches.json"),
              (std::vector<Search>{{"u", "z", "bing"}, {"u", "a", "google"}, {"u", "m", "unknown"}}));
}

TEST_F(PeriodicTest, FileListsKeepTheLargestOfAllDays) {
    auto dl = [](const char* url, std::uint64_t size) { return DownloadedFile{"t", 1, "u", url, size}; };
    day("d1").put("downloaded_files.json", std::vector<DownloadedFile>{dl("a", 50), dl("b", 10)})
        .put("uploaded_files.json", std::vector<UploadedFile>{{"t", 1, "u", "up", 7}});
    day("d2").put("downloaded_files.json", std::vector<DownloadedFile>{dl("c", 70), dl("d", 20)});
    const std::string out = tree.mkdir("f");
    const periodic::FilesBuilder files(out, 3);
    ASSERT_FALSE(files.BuildDownloads(sub({"d1", "d2"})));
    ASSERT_FALSE(files.BuildUploads(sub({"d1", "d2"})));
    std::string urls;
    for (const auto& f : read<std::vector<DownloadedFile>>(out + "/downloaded_files.json")) urls += f.request_url;
    EXPECT_EQ(urls, "cad");
    EXPECT_EQ(read<std::vector<UploadedFile>>(out + "/uploaded_files.json").size(), 1u);
}

TEST_F(PeriodicTest, AnUndecodableDayFileIsLeftOutAndNamedInTheBuildRecord) {
    Summary s;
    s.request_url = 4;
    s.user_id = 2;
    day("d1").put("summary.json", s);
    day("d2").raw("summary.json", "{\"request_url\": 10, \"user_");  // cut short
    day("d3").put("summary.json", s);
    day("d4").raw("summary.json", "{\"request_url\": \"many\"}");  // decodes only in part
    utility::error e;
    build_month("2026-12", sub({"d1", "d2", "d3", "d4"}), 10, &e);
    ASSERT_TRUE(e);
    const auto merged = read<Summary>(target + "/summary.json");
    EXPECT_EQ(merged.request_url, 8u);
    EXPECT_EQ(merged.user_id, 2u);
    const auto g = read<Generated>(target + "/generated.json");
    EXPECT_FALSE(g.success);
    EXPECT_EQ(g.error, e.text());
    EXPECT_EQ(g.error.find(tree.path("d2/summary.json")), 0u) << g.error;
    // The other files of the tree are there all the same.
    for (const char* f : {"graph.json", "downloaded_files.json", "uploaded_files.json", "users", "domains"})
        EXPECT_TRUE(fs::exists(target + "/" + f)) << f;
}

TEST_F(PeriodicTest, ANameThatCannotBeAFolderMakesNoFolderOutsideItsFamily) {
    day("d1").put("users/top_users_by_request_url.table.json", users({{"../x", 3}, {"ok", 1}}))
        .put("domains/top_domains_by_request_url.table.json", std::vector<TopDomain>{{"..", 0, "", 1, 2, 100}});
    tree.write("d1/users/../x/summary.json", "{}");  // what a folder of that name would merge
    const auto log = build_month("2026-12", sub({"d1"}));
    EXPECT_FALSE(fs::exists(target + "/x"));
    EXPECT_TRUE(fs::exists(target + "/users/ok/summary.json"));
    std::vector<std::string> root;
    for (const auto& e : fs::directory_iterator(target)) root.push_back(e.path().filename().string());
    std::sort(root.begin(), root.end());
    EXPECT_EQ(root, (std::vector<std::string>{"domains", "downloaded_files.json", "generated.json", "graph.json",
                                              "summary.json", "uploaded_files.json", "users"}));
    const auto skip = log.find("    skipping user \"../x\": unsafe folder name\n");
    ASSERT_NE(skip, std::string::npos) << log;
    // The per-item line follows it, as for every name.
    const auto next = log.find('\n', skip) + 1;
    EXPECT_NE(log.substr(next, log.find('\n', next) - next).find("    ../x, took "), std::string::npos) << log;
    EXPECT_NE(log.find("    skipping domain \"..\": unsafe folder name\n"), std::string::npos) << log;
    // The table itself still lists the name.
    EXPECT_EQ(table_text(read<std::vector<TopUser>>(target + "/users/top_users_by_request_url.table.json")),
              "../x=3/75 ok=1/25 ");
}

TEST_F(PeriodicTest, AUsersFolderThatCannotBeMadeLeavesTheOtherSteps) {
    day("d1").put("users/top_users_by_request_url.table.json", users({{"ok", 1}}));
    tree.write("month/users", "a file in the way");
    utility::error e;
    const auto log = build_month("2026-12", sub({"d1"}), 10, &e);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text().rfind("mkdir " + target + "/users: ", 0), 0u) << e.text();
    EXPECT_NE(log.find("detailed reports for 0 users:\n"), std::string::npos) << log;
    EXPECT_TRUE(fs::exists(target + "/domains"));
    EXPECT_FALSE(read<Generated>(target + "/generated.json").success);
}

// --- one month from day trees the daily builder made ---

struct day_database {
    std::string path;
    std::vector<generator_test::row> rows;
};

generator_test::row rec(const std::string& ts, const std::string& user, const std::string& domain,
                        std::int64_t rq, std::int64_t rs, const std::string& verdict = "forward", std::int64_t cats = 0) {
    generator_test::row x;
    x.timestamp = ts;
    x.user_id = user;
    x.domain = domain;
    x.request_url = "http://" + domain + "/" + std::to_string(rq);
    x.request_size = rq;
    x.response_size = rs;
    x.verdict = verdict;
    x.categories = cats;
    return x;
}

std::string sqlite_lines(const std::string& db, const std::string& sql) {
    std::string out;
    FILE* p = ::popen(("sqlite3 -readonly '" + db + "' \"" + sql + "\"").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
    return out;
}

TEST(PeriodicFromDatabases, AMonthAgreesWithSqliteOverAllItsDays) {
    generator_test::zone tz("Europe/Berlin");
    temp_tree tree;
    const std::vector<std::vector<generator_test::row>> days = {
        {rec("2026-10-24 22:00:00", "10.0.0.1", "a.test", 10, 1000),
         rec("2026-10-25 00:30:00", "10.0.0.2", "b.test", 20, 2000, "block"),  // the hour that comes twice
         rec("2026-10-25 22:59:59", "fe80::1", "a.test", 5, 50, "bypass", 0x2)},
        {rec("2026-10-25 23:00:00", "10.0.0.1", "a.test", 1, 7), rec("2026-10-26 12:00:00", "10.0.0.3", "c.test", 300, 30, "adapt"),
         rec("2026-10-26 22:59:59", "10.0.0.1", "b.test", 2, 9, "forward", 1LL << 35)},
        {rec("2026-10-27 10:00:00", "fe80::1", "a.test", 8, 800), rec("2026-10-27 11:00:00", "10.0.0.2", "a.test", 9, 900)},
    };
    const char* dates[] = {"2026-10-25", "2026-10-26", "2026-10-27"};
    periodic::folders folders;
    std::string attach, all;
    for (std::size_t i = 0; i < days.size(); ++i) {
        const std::string db_path = tree.path(std::string(dates[i]) + ".sqlite");
        ASSERT_TRUE(services_test::succeeded(ingestor::CreateIngestor(db_path)));
        std::string sql = "BEGIN;\n";
        for (const auto& r : days[i]) sql += generator_test::insert_sql(r);
        generator_test::shell(db_path, sql + "COMMIT;\n");
        generator::connection db;
        ASSERT_FALSE(generator::open_report_database(db_path, db));
        const std::string folder = tree.mkdir(dates[i]);
        const int d = std::stoi(std::string(dates[i]).substr(8));
        ::testing::internal::CaptureStderr();
        auto e = specific::NewDailyBuilder(2026, 10, d, folder, options()).Build(db);
        ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(e) << e.text();
        folders.push_back(folder);
        if (i) attach += "ATTACH '" + db_path + "' AS d" + std::to_string(i) + "; ";
        all += std::string(i ? " UNION ALL " : "") + "SELECT * FROM " + (i ? "d" + std::to_string(i) : std::string("main")) + ".records";
    }
    const std::string first_db = tree.path(std::string(dates[0]) + ".sqlite");
    const std::string target = tree.mkdir("2026-10");
    ::testing::internal::CaptureStderr();
    auto e = periodic::MonthlyBuilder("2026-10", target, options()).Build(folders);
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(e) << e.text();

    const auto summary = read<Summary>(target + "/summary.json");
    std::ostringstream ours;
    ours << summary.request_url << "|" << summary.response_size << "|" << summary.request_size << "|"
         << summary.verdict_forward << "|" << summary.verdict_block << "|" << summary.verdict_adapt << "|"
         << summary.verdict_bypass << "|" << summary.offensive << "\n";
    EXPECT_EQ(ours.str(), sqlite_lines(first_db, attach + "SELECT COUNT(*), SUM(response_size), SUM(request_size), "
                                       "SUM(verdict = 'forward'), SUM(verdict = 'block'), SUM(verdict = 'adapt'), "
                                       "SUM(verdict = 'bypass'), SUM((categories & 1202599260170) != 0) FROM (" + all + ");"));

    // Every user and domain made every day's tables (the limit holds them all), so the merged values
    // are the totals over the month.
    std::string table;
    for (const auto& r : read<std::vector<TopUser>>(target + "/users/top_users_by_response_size.table.json"))
        table += r.user_id + "|" + std::to_string(r.value) + "\n";
    EXPECT_EQ(table, sqlite_lines(first_db, attach + "SELECT user_id, SUM(response_size) AS v FROM (" + all +
                                               ") GROUP BY user_id ORDER BY v DESC, user_id;"));
    table.clear();
    for (const auto& r : read<std::vector<TopDomain>>(target + "/domains/top_domains_by_request_url.table.json"))
        table += r.domain + "|" + std::to_string(r.value) + "\n";
    EXPECT_EQ(table, sqlite_lines(first_db, attach + "SELECT domain, COUNT(*) AS v FROM (" + all +
                                               ") GROUP BY domain ORDER BY v DESC, domain;"));
    const auto a = read<Summary>(target + "/domains/a.test/summary.json");
    EXPECT_EQ(std::to_string(a.request_url) + "|" + std::to_string(a.response_size) + "\n",
              sqlite_lines(first_db, attach + "SELECT COUNT(*), SUM(response_size) FROM (" + all + ") WHERE domain = 'a.test';"));
    const auto fe = read<Summary>(target + "/users/fe80__1/summary.json");
    EXPECT_EQ(std::to_string(fe.request_size) + "\n",
              sqlite_lines(first_db, attach + "SELECT SUM(request_size) FROM (" + all + ") WHERE user_id = 'fe80::1';"));

    // The graph: one point per day, each the day's traffic by local date.
    const auto graph = read<std::vector<GraphRecord>>(target + "/graph.json");
    ASSERT_EQ(graph.size(), 31u);
    std::string points;
    for (const auto& p : graph)
        if (p.request_url) points += p.localtime.substr(0, 10) + "|" + std::to_string(p.request_url) + "|" +
                                     std::to_string(p.response_size) + "\n";
    EXPECT_EQ(points, sqlite_lines(first_db, attach + "SELECT date(timestamp, 'localtime') AS d, COUNT(*), SUM(response_size) FROM (" +
                                                 all + ") GROUP BY d ORDER BY d;"));
}

}  // namespace
