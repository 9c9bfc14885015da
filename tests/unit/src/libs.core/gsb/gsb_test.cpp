#include "libs.core/gsb/checker.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

namespace {

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(GsbRequest, BodyIsCompactJsonWithTheUrlEscaped) {
    struct case_ {
        std::string url;
        std::string body;
    };
    for (const auto& c : std::vector<case_>{
             {"http://a.test/", R"({"request":{"url":"http://a.test/"}})"},
             {"http://a.test/\"x\"", R"({"request":{"url":"http://a.test/\"x\""}})"},
             {"http://a.test/\\", R"({"request":{"url":"http://a.test/\\"}})"},
             {std::string("http://a.test/\x01\n", 16), R"({"request":{"url":"http://a.test/\u0001\n"}})"},
         })
        EXPECT_EQ(gsb::make_request_body(c.url), c.body) << c.url;
}

TEST(GsbAnswer, StatusLines) {
    auto s = gsb::read_status_line("HTTP/1.0 200 OK\r\nContent-Type: x\r\n");
    EXPECT_EQ(s.version, "HTTP/1.0");
    EXPECT_EQ(s.code, 200u);
    EXPECT_EQ(s.message, " OK\r");
    struct bad {
        std::string line;
        std::string error;
    };
    for (const auto& c : std::vector<bad>{
             {"ICY 200 OK\r\n", "invalid response from remote endpoint; status: 200, message: OK\r"},
             {"HTTP/1.1 abc\r\n", "invalid response from remote endpoint; status: 0, message:abc\r"},
             {"\r\n", "invalid response from remote endpoint; status: 0, message:\r"},
             {"HTTP/1.1 99999999999 x\r\n", "invalid response from remote endpoint; status: 0, message:9 x\r"},
         })
        EXPECT_EQ(error_of([&] { gsb::read_status_line(c.line); }), c.error) << c.line;
}

TEST(GsbAnswer, OnlyA200AnswerOfJsonContentIsTaken) {
    const gsb::status_line ok{"HTTP/1.0", 200, " OK\r"};
    const std::string not_json = "HTTP response from the server does not seem to be JSON (Content-Type header is missing)";
    struct case_ {
        std::vector<std::string> headers;
        std::string error;
    };
    for (const auto& c : std::vector<case_>{
             {{"Content-Type: application/json\r"}, ""},
             {{"X: 1\r", "no colon here\r", "CONTENT-type:  Application/JSON; charset=utf-8\r"}, ""},
             {{"Content-Type: text/plain\r"}, not_json},
             {{"X-Content-Type-Note: application/json\r"}, ""},  // the name only has to contain it
             {{"Content-Length: 2\r"}, not_json},
             {{}, not_json},
         })
        EXPECT_EQ(error_of([&] { gsb::accept_answer(ok, c.headers, "{}"); }), c.error);
    EXPECT_EQ(error_of([&] { gsb::accept_answer({"HTTP/1.0", 503, " x\r"}, {"Content-Type: application/json\r"}, "busy"); }),
              "hvlookoutd replied with failure. Status code 503. Error: busy");
    EXPECT_EQ(gsb::read_header_lines("HTTP/1.0 200 OK\r\nA: 1\r\nB: 2\r\n\r\nC: body\r\n"),
              (std::vector<std::string>{"A: 1\r", "B: 2\r"}));
    EXPECT_EQ(gsb::read_header_lines("HTTP/1.0 200 OK\r\nA: 1\r\nB"), (std::vector<std::string>{"A: 1\r", "B"}));
}

TEST(GsbAnswer, BodiesAndTheirShapes) {
    struct good {
        std::string json;
        bool safe;
        std::string url;
        std::size_t threats;
    };
    for (const auto& c : std::vector<good>{
             {"{}", true, "", 0},
             {R"({"safe":true})", true, "", 0},
             {R"({"safe":false,"url":"u","threats":[{"pattern":"p","threat_type":1}],"other":[1,{}]})", false, "u", 1},
             {R"({"threats":[{"threat_type":-2147483648,"platform_type":2147483647}]})", true, "", 1},
         }) {
        const auto b = gsb::read_answer_body(c.json);
        EXPECT_EQ(b.safe, c.safe) << c.json;
        EXPECT_EQ(b.url, c.url) << c.json;
        EXPECT_EQ(b.threats.size(), c.threats) << c.json;
    }
    std::string deep;
    for (int i = 0; i < 40; ++i) deep += "[";
    for (const auto& bad : std::vector<std::string>{
             R"({"safe":"false"})", R"({"safe":0})", R"({"url":1})", R"({"threats":{}})", R"({"threats":[1]})",
             R"({"threats":[{"pattern":1}]})", R"({"threats":[{"threat_type":2147483648}]})",
             R"({"threats":[{"threat_type":1.5}]})", R"({"threats":[{"platform_type":"1"}]})", "[]", "true",
             "{} {}", "{\"safe\":true,}", "", "{\"a\":" + deep + "}"})
        EXPECT_THROW(gsb::read_answer_body(bad), std::runtime_error) << bad;
}

TEST(GsbAnswer, WholeAnswers) {
    const auto b = gsb::read_answer("HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n{\"safe\":false}");
    EXPECT_FALSE(b.safe);
    EXPECT_EQ(error_of([] { gsb::read_answer("HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n"); }),
              "read_until: End of file");
}

TEST(GsbThreats, Descriptions) {
    EXPECT_EQ(gsb::describe_threats({}), "threats_array_empty");
    EXPECT_EQ(gsb::describe_threats({{"", 1, 6, 1}}), "no_pattern:threat_malware:platform_any:threat_url");
    EXPECT_EQ(gsb::describe_threats({{"a/", 4, 8, 2}, {"b/", 5, 9, 4}}),
              "a/:threat_potentially_harmful_application:platform_chrome:threat_exe|"
              "b/:threat_generic:platform_generic:threat_generic");
    EXPECT_EQ(gsb::describe_threat({"", -1, -1, -1}), "no_pattern:threat_generic:platform_generic:threat_generic");
    EXPECT_EQ(gsb::describe_threat({"", 3, 7, 3}), "no_pattern:threat_unwanted_software:platform_all:threat_ip_range");
    EXPECT_EQ(gsb::describe_threat({"", 2, 1, 0}), "no_pattern:threat_social_engineering:platform_windows:threat_unspecified");
}

class GsbCache : public ::testing::Test {
protected:
    std::int64_t now = 1000000;
    gsb::verdict_cache::clock clock = [this] { return now; };
    static gsb::check_result unsafe(const std::string& t) { return {false, "u", t, ""}; }
};

TEST_F(GsbCache, AnEntryAnswersUntilItsExpiryIncluded) {
    gsb::verdict_cache cache(30, clock);
    gsb::check_result r;
    EXPECT_FALSE(cache.find("http://a/", r));
    cache.store("http://a/", unsafe("x"));
    now += 30;
    ASSERT_TRUE(cache.find("http://a/", r));
    EXPECT_EQ(r.threats, "x");
    EXPECT_FALSE(cache.find("http://A/", r));  // byte for byte
    now += 1;
    EXPECT_FALSE(cache.find("http://a/", r));
    cache.store("http://a/", unsafe("y"));  // replaces the entry
    ASSERT_TRUE(cache.find("http://a/", r));
    EXPECT_EQ(r.threats, "y");
    EXPECT_EQ(cache.size(), 1u);
}

TEST_F(GsbCache, ACacheTimeOfZeroAnswersWithinTheSameSecond) {
    gsb::verdict_cache cache(0, clock);
    gsb::check_result r;
    cache.store("k", unsafe("x"));
    EXPECT_TRUE(cache.find("k", r));
    now += 1;
    EXPECT_FALSE(cache.find("k", r));
}

TEST_F(GsbCache, TheLeastRecentlyUsedLeavesFirst) {
    gsb::verdict_cache cache(600, clock, 3);
    gsb::check_result r;
    cache.store("a", unsafe("a"));
    cache.store("b", unsafe("b"));
    cache.store("c", unsafe("c"));
    ASSERT_TRUE(cache.find("a", r));  // a is now the most recently used
    cache.store("d", unsafe("d"));
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_FALSE(cache.find("b", r));
    EXPECT_TRUE(cache.find("a", r));
    EXPECT_TRUE(cache.find("c", r));
    EXPECT_TRUE(cache.find("d", r));
}

TEST_F(GsbCache, ThePurgeRunsEveryTenMinutesAndRemovesExpiredEntries) {
    gsb::verdict_cache cache(10, clock);
    cache.store("old", unsafe("o"));
    now += 599;
    cache.store("new", unsafe("n"));  // before the first purge time: nothing leaves
    EXPECT_EQ(cache.size(), 2u);
    now += 1;
    cache.store("newer", unsafe("n"));  // purges "old" (expired 590 s ago); "new" is still live
    EXPECT_EQ(cache.size(), 2u);
    gsb::check_result r;
    EXPECT_TRUE(cache.find("new", r));
    now += 11;
    cache.store("x", unsafe("x"));  // the next purge is 600 s away: the expired stay for now
    EXPECT_EQ(cache.size(), 3u);
}

TEST(GsbFactory, ConstructionErrors) {
    struct case_ {
        std::string address;
        std::int64_t port;
        std::string error;
    };
    for (const auto& c : std::vector<case_>{
             {"", 0, "gsb::factory::create - daemon address is empty"},
             {"", 80, "gsb::factory::create - daemon address is empty"},
             {"127.0.0.1", 0, "gsb::factory::create - daemon port is zero"},
             {"127.0.0.1", -1, "gsb::factory::create - daemon port is out of range"},
             {"127.0.0.1", 65536, "gsb::factory::create - daemon port is out of range"},
             {"127.0.0.1", 65535, ""},
             {"localhost", 1, ""},
         })
        EXPECT_EQ(error_of([&] { gsb::factory::create(c.address, c.port, 600); }), c.error) << c.address << c.port;
}
