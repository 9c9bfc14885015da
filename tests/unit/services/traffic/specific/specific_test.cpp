// The daily and real-time builders over small fixture databases: the whole tree checked by Python's
// json against the sqlite3 shell, its layout against a golden listing, and the failure paths.
#include "services/traffic/specific/specific.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "day_db.hpp"

namespace {

namespace fs = std::filesystem;
using generator_test::row;

row r(const std::string& ts, const std::string& user, const std::string& domain, const std::string& url,
      std::int64_t rq, std::int64_t rs, const std::string& verdict = "forward", std::int64_t categories = 0) {
    row x;
    x.timestamp = ts;
    x.user_id = user;
    x.domain = domain;
    x.request_url = url;
    x.request_size = rq;
    x.response_size = rs;
    x.verdict = verdict;
    x.categories = categories;
    return x;
}

// Four users (an IPv4 and an IPv6 client, a name with a quote, one holding "/") over domains with
// and without ports, searches and a video.
std::vector<row> day_rows() {
    return {
        r("2026-12-14 08:00:01", "10.0.0.5", "example.com", "http://example.com/a", 100, 1000),
        r("2026-12-14 08:30:00.25", "10.0.0.5", "example.com", "http://example.com/b", 50, 20, "block"),
        r("2026-12-14 09:00:00", "10.0.0.5", "shop.test:8443", "https://shop.test:8443/cart", 700, 90000),
        r("2026-12-14 10:00:00", "fe80::1", "google.com", "https://www.google.com/search?q=cats", 10, 300),
        r("2026-12-14 10:00:05", "fe80::1", "google.com", "https://www.google.com/search?q=cats+dogs", 10, 300),
        r("2026-12-14 11:15:00", "fe80::1", "youtube.com", "https://www.youtube.com/watch?v=vid_1", 30, 5000),
        r("2026-12-14 12:00:00", "o'brien", "example.com", "http://example.com/c", 5, 6, "bypass"),
        r("2026-12-14 12:00:01", "o'brien", "shop.test:8443", "https://shop.test:8443/x", 7, 8, "forward", 0x2),
        r("2026-12-14 23:59:59", "dom/alice", "example.com", "http://example.com/d", 1, 2),
    };
}

config::Options options(std::uint64_t limit = 10) {
    config::Options o;
    o.Limit = limit;
    o.Seconds = 5;
    return o;
}

// Every path below the folder, relative, folders with a trailing "/".
std::string listing(const std::string& root) {
    std::set<std::string> paths;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        auto rel = fs::relative(e.path(), root).string();
        paths.insert(e.is_directory() ? rel + "/" : rel);
    }
    std::string out;
    for (const auto& p : paths) out += p + "\n";
    return out;
}

// The listing, then the contents of the files directly in the root and in a few folders (the build
// record left out: it holds the time of the build; the graphs are checked by their sums).
std::string golden_text(const std::string& root) {
    std::string out = listing(root);
    for (const std::string folder : {"", "users/fe80__1/", "domains/shop.test_8443/"}) {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(root + "/" + folder))
            if (e.is_regular_file() && e.path().filename() != "generated.json" && e.path().filename() != "graph.json")
                names.insert(e.path().filename());
        for (const auto& n : names) out += "== " + folder + n + "\n" + services_test::read_file(root + "/" + folder + n) + "\n";
    }
    for (const std::string table : {"users/top_users_by_request_url.table.json", "domains/top_domains_offensive.table.json"})
        out += "== " + table + "\n" + services_test::read_file(root + "/" + table) + "\n";
    return out;
}

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

std::string q(const std::string& s) { return "'" + s + "'"; }

class SpecificTest : public ::testing::Test {
protected:
    generator_test::zone utc_{"UTC"};
    services_test::temp_tree out_;
    std::string dir(const std::string& name) { return out_.mkdir(name); }
};

TEST_F(SpecificTest, ADayTreeHoldsEveryReportAndAgreesWithTheDatabase) {
    generator_test::day_db db(day_rows());
    const auto before = services_test::read_file(db.path());
    const auto root = dir("2026-12-14.temp");
    ::testing::internal::CaptureStderr();
    const auto e = specific::NewDailyBuilder(2026, 12, 14, root, options()).Build(db.db());
    const auto log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(e) << e.text();

    const std::string check = std::string(OSTRANY_SOURCE_DIR) + "/tests/unit/services/traffic/specific/check_tree.py";
    EXPECT_EQ(run("python3 " + q(check) + " " + q(root) + " " + q(db.path()) + " day"), 0) << log;
    const std::string golden = std::string(OSTRANY_SOURCE_DIR) + "/tests/unit/services/traffic/specific/day_tree.golden";
    const auto tree = golden_text(root);
    EXPECT_EQ(tree, services_test::read_file(golden));
    if (std::getenv("OSTRANY_UPDATE_GOLDEN")) std::ofstream(golden, std::ios::binary) << tree;
    EXPECT_TRUE(fs::is_directory(root + "/users/fe80__1"));
    EXPECT_TRUE(fs::is_directory(root + "/users/o'brien"));
    EXPECT_TRUE(fs::is_directory(root + "/domains/shop.test_8443"));
    EXPECT_FALSE(fs::exists(root + "/users/dom"));
    // The database is only read.
    EXPECT_EQ(services_test::read_file(db.path()), before);

    // The "/" user: the skip line, then its per-item line; every user once.
    EXPECT_NE(log.find("Detailed reports for 4 users:\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" skipping user \"dom/alice\": unsafe folder name\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" unsafe folder name\n") + 1, log.find(" dom/alice, took ")) << log;
    EXPECT_EQ(log.find(" 10.0.0.5, took "), log.rfind(" 10.0.0.5, took ")) << log;
    EXPECT_NE(log.find("Detailed reports for 4 domains:\n"), std::string::npos) << log;

    // The figures of one user folder, as the queries narrowed to that user give them.
    boost::json::value s;
    ASSERT_FALSE(utility::parse_json(services_test::read_file(root + "/users/o'brien/summary.json"), s));
    EXPECT_EQ(s.at("request_url").to_number<int>(), 2);
    EXPECT_EQ(s.at("verdict_bypass").to_number<int>(), 1);
    EXPECT_EQ(s.at("offensive").to_number<int>(), 1);
    boost::json::value searches, videos;
    ASSERT_FALSE(utility::parse_json(services_test::read_file(root + "/users/fe80__1/searches.json"), searches));
    ASSERT_EQ(searches.as_array().size(), 1u);
    EXPECT_EQ(searches.as_array()[0].at("SearchTerm").as_string(), "cats dogs");
    ASSERT_FALSE(utility::parse_json(services_test::read_file(root + "/users/fe80__1/videos.json"), videos));
    ASSERT_EQ(videos.as_array().size(), 1u);
    EXPECT_EQ(videos.as_array()[0].at("video_title").as_string(), "n/a (no api key)");
    EXPECT_EQ(services_test::read_file(root + "/users/10.0.0.5/videos.json"), "[]");
}

TEST_F(SpecificTest, TheRealTimeTreeHasPerSecondGraphsAndNoBuildRecord) {
    generator_test::day_db db({
        r("2026-12-14 10:00:00", "10.0.0.5", "example.com", "http://example.com/", 1, 2),
        r("2026-12-14 10:00:03", "10.0.0.5", "example.com", "http://example.com/", 1, 2),
        r("2026-12-14 10:00:04.5", "fe80::1", "shop.test:8443", "https://shop.test:8443/", 1, 2),
        r("2026-12-14 10:00:06", "fe80::1", "example.com", "http://example.com/", 1, 2),
    });
    const auto root = dir("realtime.temp");
    ::testing::internal::CaptureStderr();
    const auto e = specific::SpecificBuilder("realtime", root, options()).Build(db.db());
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(e) << e.text();
    const std::string check = std::string(OSTRANY_SOURCE_DIR) + "/tests/unit/services/traffic/specific/check_tree.py";
    EXPECT_EQ(run("python3 " + q(check) + " " + q(root) + " " + q(db.path()) + " realtime"), 0);
    EXPECT_FALSE(fs::exists(root + "/generated.json"));
    for (const std::string folder : {"", "/users/fe80__1", "/users/10.0.0.5", "/domains/shop.test_8443"}) {
        boost::json::value g;
        ASSERT_FALSE(utility::parse_json(services_test::read_file(root + folder + "/graph.json"), g)) << folder;
        // Five seconds before the newest second of that folder's records, one slot each.
        ASSERT_EQ(g.as_array().size(), 5u) << folder;
    }
    boost::json::value g;
    ASSERT_FALSE(utility::parse_json(services_test::read_file(root + "/graph.json"), g));
    EXPECT_EQ(g.as_array()[0].at("timestamp").as_string(), "2026-12-14 10:00:01");
    EXPECT_EQ(g.as_array()[2].at("request_url").to_number<int>(), 1);
}

TEST_F(SpecificTest, AFailingTopUserQueryStopsItsFamilyAndTheBuildRecordSaysSo) {
    generator_test::day_db db(day_rows());
    const auto root = dir("day");
    // The root's table only: the domain folders' user tables run the same query narrowed.
    specific::testing::top_table_fault = [](const std::string& stem, const specific::scope& s) {
        return stem == "top_users_by_request_url" && s.by == specific::scope::kind::all
                   ? utility::error("no such column: request_url")
                   : utility::error();
    };
    ::testing::internal::CaptureStderr();
    const auto e = specific::NewDailyBuilder(2026, 12, 14, root, options()).Build(db.db());
    const auto log = ::testing::internal::GetCapturedStderr();
    specific::testing::top_table_fault = nullptr;
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "no such column: request_url");

    EXPECT_TRUE(fs::exists(root + "/users/top_users_by_request_size.table.json"));
    EXPECT_TRUE(fs::exists(root + "/users/top_users_by_request_size.total.json"));
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(root + "/users")) {
        EXPECT_FALSE(entry.is_directory()) << entry.path();
        ++files;
    }
    EXPECT_EQ(files, 2u);
    EXPECT_EQ(log.find("Detailed reports for 4 users:"), std::string::npos);
    // The domains are built as usual; the failure reaches only the users' tables of the root.
    EXPECT_TRUE(fs::exists(root + "/domains/example.com/users/top_users_by_request_url.table.json"));
    EXPECT_TRUE(fs::exists(root + "/domains/shop.test_8443/time_of_day_by_response_size.json"));
    EXPECT_TRUE(fs::exists(root + "/summary.json"));

    boost::json::value g;
    ASSERT_FALSE(utility::parse_json(services_test::read_file(root + "/generated.json"), g));
    EXPECT_FALSE(g.at("success").as_bool());
    EXPECT_EQ(g.at("error").as_string(), "no such column: request_url");
}

TEST_F(SpecificTest, AnEmptyDayGivesEmptyTablesZeroTotalsAndNoFolders) {
    generator_test::day_db db({});
    const auto root = dir("day");
    ::testing::internal::CaptureStderr();
    const auto e = specific::NewDailyBuilder(2026, 12, 14, root, options()).Build(db.db());
    const auto log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(e) << e.text();
    EXPECT_EQ(services_test::read_file(root + "/graph.json"), "[]");
    EXPECT_EQ(services_test::read_file(root + "/downloaded_files.json"), "[]");
    EXPECT_EQ(services_test::read_file(root + "/users/top_users_blocked.table.json"), "[]");
    EXPECT_EQ(services_test::read_file(root + "/domains/top_domains_by_request_url.total.json"),
              "{\n    \"domain\": \"total\",\n    \"categories\": 0,\n    \"categories_str\": \"\",\n"
              "    \"user_id\": 0,\n    \"value\": 0,\n    \"value_percent\": 0\n}");
    EXPECT_NE(log.find("Detailed reports for 0 users:"), std::string::npos);
    boost::json::value g;
    ASSERT_FALSE(utility::parse_json(services_test::read_file(root + "/generated.json"), g));
    EXPECT_TRUE(g.at("success").as_bool());
    EXPECT_EQ(g.at("error").as_string(), "");
}

TEST_F(SpecificTest, ADateThatIsNoDateFailsOnlyTheGraph) {
    generator_test::day_db db(day_rows());
    const auto root = dir("x");
    ::testing::internal::CaptureStderr();
    const auto e = specific::SpecificBuilder("2026-13-40", root, options(1)).Build(db.db());
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "cannot read \"2026-13-40\" as a date YYYY-MM-DD");
    EXPECT_FALSE(fs::exists(root + "/graph.json"));
    EXPECT_TRUE(fs::exists(root + "/summary.json"));
    EXPECT_TRUE(fs::exists(root + "/users/10.0.0.5/summary.json"));
    EXPECT_FALSE(fs::exists(root + "/users/10.0.0.5/graph.json"));
}

}  // namespace
