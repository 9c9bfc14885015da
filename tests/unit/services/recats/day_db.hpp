#pragma once
// Day databases for the re-categorizer's tests: gatherd's own table, filled through the sqlite3 shell.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "services/traffic/ingestor/ingestor.hpp"

namespace recats_test {

// One request of a day database: a successful CONNECT without category unless told otherwise.
struct row {
    std::string domain;
    int times = 1;
    std::int64_t session = 7;
    std::string user_id = "alice";
    std::int64_t categories = 0;
    std::string verdict = "forward";
    int response_code = 200;
    std::string method = "CONNECT";
};

inline std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

// The day database with gatherd's own table, filled through the sqlite3 shell.
inline void make_day(const std::string& path, const std::vector<row>& rows) {
    const auto e = ingestor::CreateIngestor(path);
    ASSERT_FALSE(e) << e.text();
    std::string sql = "BEGIN;\n";
    for (const auto& r : rows)
        for (int i = 0; i < r.times; ++i)
            sql += "INSERT INTO records (timestamp, milliseconds, session, user_id, user_ip, user_name, request_size, "
                   "response_size, response_code, response_status, response_time, request_method, categories, "
                   "verdict, scan_time, policy, member, module, param1, param2, domain, request_url) VALUES "
                   "('2026-12-14 10:00:00', 0, " +
                   std::to_string(r.session) + ", " + quoted(r.user_id) + ", " + quoted(r.user_id) + ", '', 0, 0, " +
                   std::to_string(r.response_code) + ", 'OK', 5, " + quoted(r.method) + ", " +
                   std::to_string(r.categories) + ", " + quoted(r.verdict) + ", 0, 'default', '', '', '', '', " +
                   quoted(r.domain) + ", " + quoted("https://" + r.domain + "/") + ");\n";
    const std::string script = path + ".sql";
    std::ofstream(script) << sql << "COMMIT;\n";
    const std::string cmd = "sqlite3 -bail '" + path + "' < '" + script + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::remove(script.c_str());
}

// The local date `days` days before today, "YYYY-MM-DD".
inline std::string day(int days_back) {
    std::time_t now = std::time(nullptr);
    std::tm t{};
    ::localtime_r(&now, &t);
    t.tm_mday -= days_back;
    t.tm_hour = 12;
    t.tm_isdst = -1;
    const std::time_t then = std::mktime(&t);
    ::localtime_r(&then, &t);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &t);
    return buf;
}

}  // namespace recats_test
