// The ignore rules, the day split by local time, sizes in log lines, the state file and the history
// pass over real log files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/files/files.hpp"
#include "services/traffic/collector/collector.hpp"
#include "services/traffic/ingestor/ingestor.hpp"
#include "services/traffic/ingestor/sqlite.hpp"
#include "temp_tree.hpp"

namespace {

class Zone {
public:
    explicit Zone(const char* tz) {
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~Zone() {
        ::unsetenv("TZ");
        ::tzset();
    }
};

input::Record base() {
    input::Record r;
    r.Timestamp = 1714551302000000;
    r.UserID = "alice";
    r.UserIP = "10.0.0.5";
    r.UserName = "alice";
    r.Policy = "default";
    r.Module = "cats";
    r.ResponseCode = 200;
    r.Param1 = "None";
    r.Param2 = "None";
    r.Domain = "example.co.uk";
    r.RequestUrl = "https://www.example.co.uk/page?x=1";
    return r;
}

TEST(IgnoreRules, Table) {
    using config::Ignore;
    using input::Record;
    const struct {
        const char* what;
        std::function<void(Ignore&)> set;
        std::function<void(Record&)> change;
        bool ignored;
    } cases[] = {
        {"nothing configured keeps a record", [](Ignore&) {}, [](Record&) {}, false},
        {"empty domain", [](Ignore&) {}, [](Record& r) { r.Domain = ""; }, true},
        {"empty user id", [](Ignore&) {}, [](Record& r) { r.UserID = ""; }, true},
        {"status code listed", [](Ignore& i) { i.HttpResponseStatusCodes = {304, 200}; }, [](Record&) {}, true},
        {"status code not listed", [](Ignore& i) { i.HttpResponseStatusCodes = {304}; }, [](Record&) {}, false},
        {"aborted transaction", [](Ignore& i) { i.Errors.AbortedTrasactions = true; },
         [](Record& r) { r.RequestUrl = "error:transaction-end-before-headers"; }, true},
        {"aborted transaction only exact", [](Ignore& i) { i.Errors.AbortedTrasactions = true; },
         [](Record& r) { r.RequestUrl = "error:transaction-end-before-headers/x"; }, false},
        {"aborted transaction when off", [](Ignore&) {},
         [](Record& r) { r.RequestUrl = "error:transaction-end-before-headers"; }, false},
        {"invalid request by prefix", [](Ignore& i) { i.Errors.InvalidRequests = true; },
         [](Record& r) { r.RequestUrl = "error://transaction-end-before-headers/bad"; }, true},
        {"scheme with ://", [](Ignore& i) { i.HttpSchemes = {"https://"}; }, [](Record&) {}, true},
        {"scheme without :// matches nothing", [](Ignore& i) { i.HttpSchemes = {"https"}; }, [](Record&) {}, false},
        {"user name, exact case", [](Ignore& i) { i.Users = {"alice"}; }, [](Record&) {}, true},
        {"user name, other case", [](Ignore& i) { i.Users = {"Alice"}; }, [](Record&) {}, false},
        {"user rule compares the name, not the id", [](Ignore& i) { i.Users = {"alice"}; },
         [](Record& r) { r.UserName = ""; }, false},
        {"address", [](Ignore& i) { i.IpAddresses = {"10.0.0.5"}; }, [](Record&) {}, true},
        {"policy", [](Ignore& i) { i.Policies = {"default"}; }, [](Record&) {}, true},
        {"module", [](Ignore& i) { i.Modules = {"cats"}; }, [](Record&) {}, true},
        {"empty module is not compared", [](Ignore& i) { i.Modules = {""}; }, [](Record& r) { r.Module = ""; },
         false},
        {"dot and public suffix", [](Ignore& i) { i.Domains = {".co.uk"}; }, [](Record&) {}, true},
        {"dot and the domain itself", [](Ignore& i) { i.Domains = {".example.co.uk"}; }, [](Record&) {}, false},
        {"dotted entry is case-sensitive", [](Ignore& i) { i.Domains = {".CO.UK"}; }, [](Record&) {}, false},
        {"plain entry in any case", [](Ignore& i) { i.Domains = {"EXAMPLE.co.UK"}; }, [](Record&) {}, true},
        {"plain entry is not a suffix", [](Ignore& i) { i.Domains = {"co.uk"}; }, [](Record&) {}, false},
        {"string in the URL", [](Ignore& i) { i.Strings = {"page?x"}; }, [](Record&) {}, true},
        {"string is case-sensitive", [](Ignore& i) { i.Strings = {"PAGE"}; }, [](Record&) {}, false},
        {"string only in param2", [](Ignore& i) { i.Strings = {"secret"}; },
         [](Record& r) { r.Param2 = "a secret"; }, true},
        {"None takes no part in the text", [](Ignore& i) { i.Strings = {"1None"}; }, [](Record&) {}, false},
        {"string across URL and param1", [](Ignore& i) { i.Strings = {"=1p1"}; },
         [](Record& r) { r.Param1 = "p1"; }, true},
        {"empty string matches any text", [](Ignore& i) { i.Strings = {""}; }, [](Record&) {}, true},
        {"empty string and empty text", [](Ignore& i) { i.Strings = {""}; }, [](Record& r) { r.RequestUrl = ""; },
         false},
    };
    for (const auto& c : cases) {
        Ignore ig;
        c.set(ig);
        Record r = base();
        c.change(r);
        EXPECT_EQ(collector::shouldIgnore(ig, r), c.ignored) << c.what;
    }
}

TEST(DaySplit, LocalDateOfTheTimeStamp) {
    const struct {
        const char* tz;
        const char* utc;  // the stamp, as UTC
        const char* day;
    } cases[] = {
        // Two hours ahead: 22:30 UTC on the 1st is 00:30 on the 2nd.
        {"Europe/Berlin", "2024-06-01 22:30:00", "2024-06-02"},
        {"Europe/Berlin", "2024-06-01 21:59:59", "2024-06-01"},
        // Winter: one hour ahead.
        {"Europe/Berlin", "2024-01-01 22:59:59", "2024-01-01"},
        {"Europe/Berlin", "2024-01-01 23:00:00", "2024-01-02"},
        // The night the clocks go forward (02:00 -> 03:00 on 31 March) and back (27 October).
        {"Europe/Berlin", "2024-03-30 22:59:59", "2024-03-30"},
        {"Europe/Berlin", "2024-03-30 23:00:00", "2024-03-31"},
        {"Europe/Berlin", "2024-03-31 21:59:59", "2024-03-31"},
        {"Europe/Berlin", "2024-03-31 22:00:00", "2024-04-01"},
        {"Europe/Berlin", "2024-10-26 21:59:59", "2024-10-26"},
        {"Europe/Berlin", "2024-10-27 22:59:59", "2024-10-27"},
        {"Europe/Berlin", "2024-10-27 23:00:00", "2024-10-28"},
        // Five and a half hours ahead.
        {"Asia/Kolkata", "2024-06-01 18:29:59", "2024-06-01"},
        {"Asia/Kolkata", "2024-06-01 18:30:00", "2024-06-02"},
        // A half-hour zone with daylight saving time: +10:30 in January, +9:30 in June.
        {"Australia/Adelaide", "2024-01-01 13:29:59", "2024-01-01"},
        {"Australia/Adelaide", "2024-01-01 13:30:00", "2024-01-02"},
        {"Australia/Adelaide", "2024-06-01 14:29:59", "2024-06-01"},
        {"Australia/Adelaide", "2024-06-01 14:30:00", "2024-06-02"},
        {"UTC", "1969-12-31 23:59:59", "1969-12-31"},
    };
    for (const auto& c : cases) {
        Zone zone(c.tz);
        std::tm tm{};
        ASSERT_TRUE(::strptime(c.utc, "%Y-%m-%d %H:%M:%S", &tm));
        input::Record r;
        r.Timestamp = static_cast<std::int64_t>(::timegm(&tm)) * 1000000 + 250000;
        EXPECT_EQ(collector::makePrefix(r), c.day) << c.tz << " " << c.utc;
    }
}

// A line in the form the proxy's access-log writer produces.
std::string line(const std::string& stamp, const std::string& url = "http://www.example.com/a", int code = 200,
                 const std::string& user = "alice") {
    return R"({"timestamp":")" + stamp + R"(","thread":77,"hostname":"gw","session":12,"flow":{"id":3,)" +
           R"("style":"proxy","meta":{"user_ip":"10.1.2.3","user_name":")" + user +
           R"(","origin_ip":"93.184.216.34","cread":"120","cwritten":"4567","oread":"5000","owritten":"130"},)" +
           R"("timings":{"ttfbc":1},"duration":{"cats":1},"request":{"method":"GET","url":")" + url +
           R"(","version":"HTTP/1.1","headers":[],"categories":"2","app":"","excludes":"0",)" +
           R"("verdict":{"type":"pass","info":{"param1":"","param2":"","debug":""}},"policy":"default",)" +
           R"("reason":"default"},"response":{"version":"HTTP/1.1","code":)" + std::to_string(code) +
           R"(,"code_str":"OK","headers":[],"excludes":"0"}}})" + "\r\n";
}

std::string day_name(int days_ago) {
    const std::time_t t = std::time(nullptr) - static_cast<std::time_t>(days_ago) * 86400;
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

std::int64_t count(const std::string& db, const char* sql = "SELECT count(*) FROM records") {
    ingestor::sqlite::connection c;
    EXPECT_FALSE(c.open(db, SQLITE_OPEN_READONLY));
    ingestor::sqlite::statement st;
    EXPECT_FALSE(c.prepare(sql, st)) << c.message();
    bool row = false;
    EXPECT_FALSE(st.step(row));
    return row ? st.column_int64(0) : -1;
}

class History : public ::testing::Test {
protected:
    Zone zone{"Europe/Berlin"};
    services_test::temp_tree t;
    config::Collector c;
    void SetUp() override {
        c.Dialect = "ofx";
        c.LogDirs = {t.mkdir("log")};
        c.StatsDir = t.mkdir("stats");
        c.history.Enable = true;
        c.history.RetentionDays = 30;
    }
};

TEST_F(History, SelectionByRetentionTodayAndState) {
    Zone utc("UTC");  // no daylight-saving shift inside the retention period
    for (int d : {0, 1, 29, 30, -1}) t.write("log/" + day_name(d) + ".access.log", "");
    collector::HistoryCollector h(c);
    std::vector<lstore::File> files;
    ASSERT_FALSE(h.selectFiles(files));
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].Name, day_name(29) + ".access.log");
    EXPECT_EQ(files[1].Name, day_name(1) + ".access.log");

    ASSERT_FALSE(h.collectFile(files[1]));
    ASSERT_FALSE(h.selectFiles(files));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].Name, day_name(29) + ".access.log");

    // The same folder written another way is another path: its logs are selected again.
    c.LogDirs = {c.LogDirs[0] + "/"};
    ASSERT_FALSE(collector::HistoryCollector(c).selectFiles(files));
    EXPECT_EQ(files.size(), 2u);

    c.history.RetentionDays = 0;
    ASSERT_FALSE(collector::HistoryCollector(c).selectFiles(files));
    EXPECT_TRUE(files.empty());
}

TEST_F(History, StateFileIsTheCollectedLogsAsJson) {
    const auto name = day_name(2) + ".access.log";
    const auto log = t.write("log/" + name, line(day_name(2) + "T10:00:00"));
    std::vector<lstore::File> files;
    collector::HistoryCollector h(c);
    ASSERT_FALSE(h.selectFiles(files));
    ASSERT_EQ(files.size(), 1u);
    ASSERT_FALSE(h.collectFile(files[0]));
    const std::string date = utility::format_rfc3339(files[0].Date);
    EXPECT_EQ(services_test::read_file(c.StatsDir + "/history.state"),
              "[\n    {\n        \"name\": \"" + name + "\",\n        \"path\": \"" + log +
                  "\",\n        \"date\": \"" + date + "\",\n        \"size\": " +
                  std::to_string(files[0].Size) + ",\n        \"checksum\": \"\"\n    }\n]");
    // Local midnight with Berlin's offset.
    EXPECT_TRUE(date.substr(10) == "T00:00:00+01:00" || date.substr(10) == "T00:00:00+02:00") << date;
}

TEST_F(History, RecordsGoToTheDatabaseOfTheirLocalDate) {
    const auto d2 = day_name(2), d3 = day_name(3);
    std::string text = line(d3 + "T23:59:59.999999") + "garbage\r\n" + line(d2 + "T00:00:00") +
                       line(d2 + "T12:00:00.500000", "http://x.example.org/", 200, "") + line(d2 + "T23:00:00");
    text.pop_back();  // the last line without its line feed still counts
    text.pop_back();
    const auto path = t.write("log/" + d2 + ".access.log", text);
    lstore::File f;
    ASSERT_FALSE(lstore::NewFile(path, d2 + ".access.log", static_cast<std::int64_t>(text.size()), f));
    ASSERT_FALSE(collector::HistoryCollector(c).collectFile(f));
    EXPECT_EQ(count(c.StatsDir + "/" + d3 + ".sqlite"), 1);
    // The record without a user name is kept: its user id is the address.
    EXPECT_EQ(count(c.StatsDir + "/" + d2 + ".sqlite"), 3);
}

TEST_F(History, AReadErrorRollsTheLogBackAndLeavesItUncollected) {
    const auto d2 = day_name(2);
    const auto good = t.write("log/" + d2 + ".access.log", line(d2 + "T10:00:00"));
    // A folder named like a log of the same date, in a second log folder: it is no file to read.
    const auto other = t.mkdir("log2/" + d2 + ".access.log");
    t.write("log2/" + d2 + ".access.log/x", "");
    c.LogDirs.push_back(t.path("log2"));
    ASSERT_FALSE(collector::HistoryCollector(c).Collect());
    EXPECT_EQ(count(c.StatsDir + "/" + d2 + ".sqlite"), 1);
    collector::State s;
    ASSERT_FALSE(collector::NewState(c.StatsDir, s));
    ASSERT_EQ(s.Files.size(), 1u);
    EXPECT_EQ(s.Files[0].Path, good);
    EXPECT_FALSE(s.holds(other));
}

TEST_F(History, ARefusedInsertRollsBackEveryDatabaseOfTheLog) {
    const auto d2 = day_name(2), d3 = day_name(3);
    // The day database of d2 exists but is not a database: the records of d3 must not stay either.
    t.write("stats/" + d2 + ".sqlite", "not a database");
    const auto path = t.write("log/" + d2 + ".access.log", line(d3 + "T23:00:00") + line(d2 + "T01:00:00"));
    lstore::File f;
    ASSERT_FALSE(lstore::NewFile(path, d2 + ".access.log", 1, f));
    EXPECT_TRUE(collector::HistoryCollector(c).collectFile(f));
    EXPECT_FALSE(utility::file_exists(c.StatsDir + "/" + d3 + ".sqlite"));
    EXPECT_EQ(services_test::read_file(c.StatsDir + "/" + d2 + ".sqlite"), "not a database");
    EXPECT_FALSE(utility::file_exists(c.StatsDir + "/history.state"));
}

// The pass in a child process stopped by SIGKILL at the `nth` time it reaches `point` (a step of the
// day databases, or "state" and a step of writing the state file); gives the child's wait status.
int collect_killed_at(const config::Collector& c, const char* point, int nth) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        static std::string target;
        static int left;
        target = point;
        left = nth;
        if (target == "state") {
            utility::testing::atomic_write_step = [](int at) {
                if (at == left) ::raise(SIGKILL);
            };
        } else {
            ingestor::testing::step = [](const char* at) {
                if (target == at && --left == 0) ::raise(SIGKILL);
            };
        }
        (void)collector::HistoryCollector(c).Collect();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

std::vector<std::string> state_paths(const std::string& stats_dir) {
    collector::State s;
    EXPECT_FALSE(collector::NewState(stats_dir, s));
    std::vector<std::string> paths;
    for (const auto& f : s.Files) paths.push_back(f.Path);
    return paths;
}

TEST_F(History, AStopAtAnyStepCollectsNothingTwice) {
    const auto d2 = day_name(2), d3 = day_name(3);
    // Two records of the day before, three of the log's own day: two day databases, committed in turn.
    const auto log = t.write("log/" + d2 + ".access.log", line(d3 + "T23:00:00") + line(d3 + "T23:30:00") +
                                                              line(d2 + "T01:00:00") + line(d2 + "T02:00:00") +
                                                              line(d2 + "T03:00:00"));
    const struct {
        const char* point;
        int nth;
    } stops[] = {
        {"created", 1},   {"schema", 1},    {"renamed", 1}, {"inserted", 1}, {"created", 2}, {"schema", 2},
        {"renamed", 2},   {"inserted", 4},  {"committed", 1}, {"committed", 2}, {"collected", 1},
        {"state", 1},     {"state", 2},     {"state", 3},
    };
    int n = 0;
    for (const auto& stop : stops) {
        const std::string where = std::string(stop.point) + " " + std::to_string(stop.nth);
        c.StatsDir = t.mkdir("stats" + std::to_string(++n));
        const int status = collect_killed_at(c, stop.point, stop.nth);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << where << ": the stop was not reached";
        ASSERT_FALSE(collector::HistoryCollector(c).Collect()) << where;
        EXPECT_EQ(count(c.StatsDir + "/" + d3 + ".sqlite", "SELECT count(*) * 10 + max(id) FROM records"), 22)
            << where;
        EXPECT_EQ(count(c.StatsDir + "/" + d2 + ".sqlite", "SELECT count(*) * 10 + max(id) FROM records"), 33)
            << where;
        EXPECT_EQ(state_paths(c.StatsDir), std::vector<std::string>{log}) << where;
        EXPECT_FALSE(utility::file_exists(c.StatsDir + "/" + d3 + ".sqlite.temp")) << where;
    }
}

TEST_F(History, TheStateDecidesFirstAndTheDatabasesKnowHowFarTheyHoldALog) {
    const auto d2 = day_name(2), d3 = day_name(3);
    const auto log = t.write("log/" + d2 + ".access.log", line(d3 + "T23:00:00") + line(d2 + "T01:00:00"));
    ASSERT_FALSE(collector::HistoryCollector(c).Collect());
    const auto early = c.StatsDir + "/" + d3 + ".sqlite", late = c.StatsDir + "/" + d2 + ".sqlite";

    // The state file lost: the databases know the log and take none of it again.
    ASSERT_EQ(::unlink((c.StatsDir + "/history.state").c_str()), 0);
    ASSERT_FALSE(collector::HistoryCollector(c).Collect());
    EXPECT_EQ(count(early), 1);
    EXPECT_EQ(count(late), 1);
    EXPECT_EQ(state_paths(c.StatsDir), std::vector<std::string>{log});

    // Lost again after the log grew: only what lies past the part each database holds is added.
    ASSERT_EQ(::unlink((c.StatsDir + "/history.state").c_str()), 0);
    t.write("log/" + d2 + ".access.log", services_test::read_file(log) + line(d2 + "T05:00:00"));
    ASSERT_FALSE(collector::HistoryCollector(c).Collect());
    EXPECT_EQ(count(early), 1);
    EXPECT_EQ(count(late, "SELECT count(*) * 10 + max(id) FROM records"), 22);

    // A database removed by retention is not built again while the state lists its log.
    ASSERT_EQ(::unlink(early.c_str()), 0);
    ASSERT_FALSE(collector::HistoryCollector(c).Collect());
    EXPECT_FALSE(utility::file_exists(early));
}

TEST_F(History, AStateFileThatDoesNotParseFailsThePass) {
    t.write("log/" + day_name(2) + ".access.log", line(day_name(2) + "T10:00:00"));
    t.write("stats/history.state", "[{\"name\": ");
    EXPECT_TRUE(collector::HistoryCollector(c).Collect());
    EXPECT_FALSE(utility::file_exists(c.StatsDir + "/" + day_name(2) + ".sqlite"));
    EXPECT_EQ(services_test::read_file(c.StatsDir + "/history.state"), "[{\"name\": ");
}

}  // namespace
