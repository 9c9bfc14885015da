// The day database: its table, its time stamps, and the inserts of one pass in one transaction.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "services/traffic/ingestor/ingestor.hpp"
#include "succeeded.hpp"
#include "tests/unit/support/unprivileged.hpp"
#include "temp_tree.hpp"

namespace {

using ingestor::sqlite::connection;
using ingestor::sqlite::statement;

input::Record sample(std::int64_t micros, const std::string& url = "http://www.example.com/") {
    input::Record r;
    r.Timestamp = micros;
    r.Session = 7;
    r.UserID = "alice";
    r.UserIP = "10.0.0.5";
    r.UserName = "alice";
    r.Policy = "default";
    r.Member = "staff";
    r.RequestSize = 120;
    r.ResponseSize = 4567;
    r.ResponseCode = 200;
    r.ResponseStatus = "OK";
    r.ResponseTime = 33;
    r.RequestMethod = "GET";
    r.Categories = static_cast<std::int64_t>(1ull << 63 | 2);
    r.Verdict = "pass";
    r.ScanTime = 4;
    r.Module = "cats";
    r.Param1 = "p1";
    r.Param2 = "p2";
    r.Domain = "example.com";
    r.RequestUrl = url;
    r.Debug = "not stored";
    return r;
}

std::vector<std::vector<std::string>> rows(const std::string& path, const char* sql) {
    connection db;
    EXPECT_FALSE(db.open(path, SQLITE_OPEN_READONLY));
    statement st;
    EXPECT_FALSE(db.prepare(sql, st)) << db.message();
    std::vector<std::vector<std::string>> out;
    bool row = true;
    while (true) {
        EXPECT_FALSE(st.step(row));
        if (!row) break;
        std::vector<std::string> r;
        for (int i = 0; i < st.column_count(); ++i) r.push_back(st.column_text(i));
        out.push_back(r);
    }
    return out;
}

TEST(DayDatabaseTimestamp, UtcTextWithTrimmedFraction) {
    const struct {
        std::int64_t micros;
        const char* text;
    } cases[] = {
        {1714551302500000, "2024-05-01 08:15:02.5"},
        {1714551302000000, "2024-05-01 08:15:02"},
        {1714551302000001, "2024-05-01 08:15:02.000001"},
        {1714551302123456, "2024-05-01 08:15:02.123456"},
        {1714551302120000, "2024-05-01 08:15:02.12"},
        {0, "1970-01-01 00:00:00"},
        {-500000, "1969-12-31 23:59:59.5"},
    };
    for (const auto& c : cases) EXPECT_EQ(ingestor::format_timestamp(c.micros), c.text) << c.micros;
}

TEST(DayDatabase, TableHasTheColumnsInOrderAllNotNull) {
    services_test::temp_tree t;
    const auto path = t.path("2024-05-01.sqlite");
    ASSERT_TRUE(services_test::succeeded(ingestor::CreateIngestor(path)));
    const auto cols = rows(path, "SELECT name, type, \"notnull\", pk FROM pragma_table_info('records')");
    const std::vector<std::pair<std::string, std::string>> want = {
        {"id", "INTEGER"}, {"timestamp", "DATETIME"}, {"milliseconds", "INTEGER"}, {"session", "INTEGER"},
        {"user_id", "VARCHAR(128)"}, {"user_ip", "VARCHAR(128)"}, {"user_name", "varchar(128)"},
        {"request_size", "INTEGER"}, {"response_size", "INTEGER"}, {"response_code", "INTEGER"},
        {"response_status", "VARCHAR(128)"}, {"response_time", "INTEGER"}, {"request_method", "VARCHAR(64)"},
        {"categories", "INTEGER"}, {"verdict", "VARCHAR(254)"}, {"scan_time", "INTEGER"},
        {"policy", "VARCHAR(128)"}, {"member", "VARCHAR(128)"}, {"module", "VARCHAR(128)"},
        {"param1", "VARCHAR(254)"}, {"param2", "VARCHAR(254)"}, {"domain", "VARCHAR(254)"},
        {"request_url", "VARCHAR(4096)"}};
    ASSERT_EQ(cols.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(cols[i][0], want[i].first);
        EXPECT_EQ(cols[i][1], want[i].second);
        EXPECT_EQ(cols[i][2], "1") << want[i].first;
        EXPECT_EQ(cols[i][3], i == 0 ? "1" : "0");
    }
    // The only table besides SQLite's own sequence table; no index.
    EXPECT_EQ(rows(path, "SELECT type, name FROM sqlite_master ORDER BY name"),
              (std::vector<std::vector<std::string>>{{"table", "records"}, {"table", "sqlite_sequence"}}));
    EXPECT_TRUE(rows(path, "SELECT * FROM records").empty());
}

TEST(DayDatabase, CreateAndOpenErrors) {
    services_test::temp_tree t;
    EXPECT_EQ(ingestor::CreateIngestor("").text(), "empty path to the database to create");
    const auto existing = t.write("x.sqlite", "not a database");
    EXPECT_EQ(ingestor::CreateIngestor(existing).text(), "cannot create database, file " + existing + " already exists");
    EXPECT_EQ(services_test::read_file(existing), "not a database");

    ingestor::Ingestor in;
    EXPECT_EQ(ingestor::OpenIngestor("", in).text(), "empty path to the database to open");
    const auto missing = t.path("none.sqlite");
    EXPECT_EQ(ingestor::OpenIngestor(missing, in).text(), "cannot open database, file " + missing + " does not exist");
    // A file that is not a database fails, and is left as it was.
    EXPECT_TRUE(ingestor::OpenIngestor(existing, in));
    EXPECT_EQ(services_test::read_file(existing), "not a database");
    // A folder that cannot be written: creation fails and leaves no file behind.
    const auto ro = t.mkdir("ro");
    ::chmod(ro.c_str(), 0555);
    const std::string refused = ostrany::test::unprivileged(t.root(), [&]() -> std::string {
        const auto e = ingestor::CreateIngestor(ro + "/d.sqlite");
        return e ? "refused" : "created";
    });
    EXPECT_EQ(refused, "refused");
    struct stat st{};
    EXPECT_NE(::stat((ro + "/d.sqlite").c_str(), &st), 0);
    ::chmod(ro.c_str(), 0755);
}

TEST(DayDatabase, InsertsEveryFieldAndIdsContinueOverPasses) {
    services_test::temp_tree t;
    const auto path = t.path("2024-05-01.sqlite");
    ASSERT_TRUE(services_test::succeeded(ingestor::CreateIngestor(path)));
    const std::string long_url = "http://www.example.com/" + std::string(5000, 'a');
    {
        ingestor::Ingestor in;
        ASSERT_TRUE(services_test::succeeded(ingestor::OpenIngestor(path, in)));
        ASSERT_FALSE(in.Ingest(sample(1714551302500000)));
        EXPECT_EQ(in.last_id(), 1);
        ASSERT_FALSE(in.Ingest(sample(1714551303000000, long_url)));
        EXPECT_EQ(in.last_id(), 2);
        // Not visible to other connections before the commit.
        EXPECT_TRUE(rows(path, "SELECT id FROM records").empty());
        ASSERT_FALSE(in.Commit());
    }
    {
        ingestor::Ingestor in;
        ASSERT_TRUE(services_test::succeeded(ingestor::OpenIngestor(path, in)));
        ASSERT_FALSE(in.Ingest(sample(1714551304000000)));
        EXPECT_EQ(in.last_id(), 3);
        ASSERT_FALSE(in.Commit());
    }
    const auto all = rows(path, "SELECT * FROM records ORDER BY id");
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], (std::vector<std::string>{"1", "2024-05-01 08:15:02.5", "0", "7", "alice", "10.0.0.5", "alice",
                                                "120", "4567", "200", "OK", "33", "GET", "-9223372036854775806",
                                                "pass", "4", "default", "staff", "cats", "p1", "p2", "example.com",
                                                "http://www.example.com/"}));
    EXPECT_EQ(all[1][1], "2024-05-01 08:15:03");
    EXPECT_EQ(all[1][22], long_url);
    EXPECT_EQ(all[2][0], "3");
    EXPECT_EQ(rows(path, "SELECT typeof(categories), typeof(user_id), typeof(timestamp) FROM records LIMIT 1"),
              (std::vector<std::vector<std::string>>{{"integer", "text", "text"}}));
}

TEST(DayDatabase, RollbackAndDestructionLeaveTheFileAsItWas) {
    services_test::temp_tree t;
    const auto path = t.path("d.sqlite");
    ASSERT_TRUE(services_test::succeeded(ingestor::CreateIngestor(path)));
    {
        ingestor::Ingestor in;
        ASSERT_TRUE(services_test::succeeded(ingestor::OpenIngestor(path, in)));
        ASSERT_FALSE(in.Ingest(sample(1)));
        in.Rollback();
        EXPECT_TRUE(in.Ingest(sample(2)));  // closed
    }
    {
        ingestor::Ingestor in;
        ASSERT_TRUE(services_test::succeeded(ingestor::OpenIngestor(path, in)));
        ASSERT_FALSE(in.Ingest(sample(1)));
    }  // dropped without a commit
    EXPECT_TRUE(rows(path, "SELECT id FROM records").empty());
}

TEST(DayDatabase, ValuesNeverBecomeSql) {
    services_test::temp_tree t;
    const auto path = t.path("d.sqlite");
    ASSERT_TRUE(services_test::succeeded(ingestor::CreateIngestor(path)));
    auto r = sample(1);
    r.UserName = "x'); DROP TABLE records; --";
    r.RequestUrl = "http://a/$timestamp?q=';--";
    {
        ingestor::Ingestor in;
        ASSERT_TRUE(services_test::succeeded(ingestor::OpenIngestor(path, in)));
        ASSERT_FALSE(in.Ingest(r));
        ASSERT_FALSE(in.Commit());
    }
    EXPECT_EQ(rows(path, "SELECT user_name, request_url FROM records"),
              (std::vector<std::vector<std::string>>{{r.UserName, r.RequestUrl}}));
}

}  // namespace
