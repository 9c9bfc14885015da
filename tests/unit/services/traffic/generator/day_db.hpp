#pragma once
// Fixture day databases: the collector makes the empty file with its own table, the sqlite3 shell
// fills it from INSERT statements, as a database on disk would be filled. Also a time-zone guard.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "services/traffic/generator/generator.hpp"
#include "services/traffic/ingestor/ingestor.hpp"
#include "temp_tree.hpp"

namespace generator_test {

// One record; the columns the queries read, the rest fixed.
struct row {
    std::string timestamp = "2026-12-14 10:00:00";
    std::int64_t session = 1;
    std::string user_id = "u1";
    std::string policy = "default";
    std::string domain = "example.com";
    std::string request_url = "http://example.com/";
    std::string method = "GET";
    std::int64_t request_size = 0;
    std::int64_t response_size = 0;
    std::string verdict = "forward";
    std::int64_t categories = 0;
};

inline std::string sql_text(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

inline std::string insert_sql(const row& r) {
    return "INSERT INTO records (timestamp, milliseconds, session, user_id, user_ip, user_name, request_size, "
           "response_size, response_code, response_status, response_time, request_method, categories, verdict, "
           "scan_time, policy, member, module, param1, param2, domain, request_url) VALUES (" +
           sql_text(r.timestamp) + ", 0, " + std::to_string(r.session) + ", " + sql_text(r.user_id) + ", " +
           sql_text(r.user_id) + ", '', " + std::to_string(r.request_size) + ", " + std::to_string(r.response_size) +
           ", 200, 'OK', 5, " + sql_text(r.method) + ", " + std::to_string(r.categories) + ", " + sql_text(r.verdict) +
           ", 0, " + sql_text(r.policy) + ", '', '', '', '', " + sql_text(r.domain) + ", " + sql_text(r.request_url) +
           ");\n";
}

// Runs SQL text through the sqlite3 shell on the file.
inline void shell(const std::string& db, const std::string& sql) {
    const std::string script = db + ".sql";
    std::ofstream(script) << sql;
    const std::string cmd = "sqlite3 -bail '" + db + "' < '" + script + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::remove(script.c_str());
}

class day_db {
public:
    explicit day_db(const std::vector<row>& rows) : path_(tree_.path("2026-12-14.sqlite")) {
        auto e = ingestor::CreateIngestor(path_);
        EXPECT_FALSE(e) << e.text();
        std::string sql = "BEGIN;\n";
        for (const auto& r : rows) sql += insert_sql(r);
        shell(path_, sql + "COMMIT;\n");
        open();
    }
    void open() {
        auto e = generator::open_report_database(path_, db_);
        EXPECT_FALSE(e) << e.text();
    }
    generator::connection& db() { return db_; }
    const std::string& path() const { return path_; }
    const services_test::temp_tree& tree() const { return tree_; }

private:
    services_test::temp_tree tree_;
    std::string path_;
    generator::connection db_;
};

// Sets TZ for the test and restores it after.
class zone {
public:
    explicit zone(const char* tz) : env_("TZ", std::string(tz)) { ::tzset(); }

private:
    struct retzset {
        ~retzset() { ::tzset(); }
    };
    retzset again_;  // destroyed last, so it re-reads the restored TZ
    services_test::scoped_env env_;
};

}  // namespace generator_test
