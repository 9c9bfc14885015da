// Lines written by the proxy's access-log code read back by the traffic programs' reader.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "include.core/records/flow.hpp"
#include "libs/history/format.hpp"
#include "services/traffic/input/parser.hpp"

namespace {

class RoundTrip : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", "Australia/Adelaide", 1);
        ::tzset();
    }
    void TearDown() override {
        ::unsetenv("TZ");
        ::tzset();
    }

    static network::flow flow_of(const std::string& method, const std::string& url, std::int32_t style) {
        network::flow f;
        f.id = 4;
        f.style = style;
        f.meta.user_ip = "10.9.8.7";
        f.meta.user_name = "DOMAIN\\J\xC3\xBCrgen \"jm\"";
        f.meta.auth_package = "Kerberos";
        f.meta.origin_ip = "2001:db8::5";
        f.meta.proxy_ip = "10.0.0.1";
        f.meta.cread = 18446744073709551615ull;  // the unsigned maximum reads back as no number
        f.meta.cwritten = 9223372036854775807ull;
        f.request = std::make_shared<br::request>();
        f.request->style = style;
        f.request->method = method;
        f.request->url = url;
        f.request->version = "HTTP/1.1";
        f.request->headers.add("Host", "www.example.co.uk");
        f.request->headers.add("host", "ignored.example");  // only exactly "Host" is written
        f.request->categories = INT64_MIN;
        f.request->app = "app";
        f.request->verdict.blocked = 1;
        f.request->verdict.param1 = "bad\x01\x1f\tline\nbreak \xFF\xFE end";
        f.request->verdict.param2 = "</script>&amp;";
        f.request->verdict.debug = "exception: x\\y";
        f.request->policy = "staff \xE2\x82\xAC";
        f.request->reason = "group:\"admins\"";
        f.response = std::make_shared<br::response>();
        f.response->version = "HTTP/1.1";
        f.response->code = 403;
        f.response->code_str = "Forbidden";
        return f;
    }

    static input::Record read(const network::flow& f, const history::local_time& t, std::uint64_t session = 12) {
        std::string line;
        history::format_line(line, t, 77, "gw", session, f);
        input::ParserOfx p;
        input::Record r;
        const auto e = p.Parse(line, r);
        EXPECT_FALSE(e) << e.text() << "\n" << line;
        return r;
    }
};

TEST_F(RoundTrip, EveryFieldComesBackEqual) {
    const history::local_time t{2024, 10, 6, 2, 30, 15, 250000};  // the first hour of summer time
    const auto r = read(flow_of("GET", "http://www.example.co.uk/a?b=1", 1), t);
    // 02:30:15.25 on the day Adelaide moves to +10:30 does not exist; mktime reads it as 03:30:15.25.
    EXPECT_EQ(r.Timestamp, 1728147615250000LL);
    EXPECT_EQ(r.Session, 12);
    EXPECT_EQ(r.UserName, "DOMAIN\\J\xC3\xBCrgen \"jm\"");
    EXPECT_EQ(r.UserID, r.UserName);
    EXPECT_EQ(r.UserIP, "10.9.8.7");
    EXPECT_EQ(r.RequestSize, 0);
    EXPECT_EQ(r.ResponseSize, INT64_MAX);
    EXPECT_EQ(r.RequestMethod, "GET");
    EXPECT_EQ(r.RequestUrl, "http://www.example.co.uk/a?b=1");
    EXPECT_EQ(r.Domain, "example.co.uk");
    EXPECT_EQ(r.Categories, INT64_MIN);
    EXPECT_EQ(r.Verdict, "block");
    // Invalid UTF-8 was written as U+FFFD, control characters as escapes that decode to themselves.
    EXPECT_EQ(r.Param1, "bad\x01\x1f\tline\nbreak \xEF\xBF\xBD\xEF\xBF\xBD end");
    EXPECT_EQ(r.Param2, "</script>&amp;");
    EXPECT_EQ(r.Debug, "exception: x\\y");
    EXPECT_EQ(r.Policy, "staff \xE2\x82\xAC");
    EXPECT_EQ(r.Member, "group:\"admins\"");
    EXPECT_EQ(r.ResponseCode, 403);
    EXPECT_EQ(r.ResponseStatus, "Forbidden");
}

TEST_F(RoundTrip, OriginStyleAndConnectAndAForwardedRequest) {
    const history::local_time whole{2024, 1, 2, 3, 4, 5, 0};
    auto f = flow_of("GET", "/inner/path?q", 2);
    f.request->verdict.blocked = 0;
    auto r = read(f, whole);
    EXPECT_EQ(r.RequestUrl, "https://www.example.co.uk/inner/path?q");
    EXPECT_EQ(r.Verdict, "forward");
    EXPECT_EQ(r.Timestamp, 1704126845LL * 1000000);  // whole seconds, +10:30

    f = flow_of("CONNECT", "mail.example.com:443", 1);
    f.request->headers = http::headers{};
    r = read(f, whole);
    EXPECT_EQ(r.RequestUrl, "mail.example.com:443");
    EXPECT_EQ(r.Domain, "example.com");

    f.request.reset();  // a connection closed before any request
    f.response.reset();
    r = read(f, whole);
    EXPECT_EQ(r.RequestMethod, "");
    EXPECT_EQ(r.RequestUrl, "");
    EXPECT_EQ(r.Domain, "empty");
    EXPECT_EQ(r.ResponseCode, 0);
}

TEST_F(RoundTrip, SessionIdsAreUnsignedDecimalAndReadBack) {
    const history::local_time t{2024, 1, 2, 3, 4, 5, 0};
    const auto f = flow_of("GET", "http://a.example/", 1);
    struct row {
        std::uint64_t id;
        const char* written;
        std::int64_t read;
    };
    const row rows[] = {
        {1, "1", 1},
        {2147483648ull, "2147483648", 2147483648LL},  // where a signed 32-bit id turned negative
        {4294967301ull, "4294967301", 4294967301LL},  // past 32 bits
        {9223372036854775807ull, "9223372036854775807", INT64_MAX},
        {18446744073709551615ull, "18446744073709551615", INT64_MAX},  // beyond the column: its nearest value
    };
    for (const auto& r : rows) {
        std::string line;
        history::format_line(line, t, 77, "gw", r.id, f);
        EXPECT_NE(line.find(std::string(",\"session\":") + r.written + ",\"flow\""), std::string::npos) << line;
        EXPECT_EQ(read(f, t, r.id).Session, r.read) << r.written;
    }
}

TEST_F(RoundTrip, LinesOfEarlierVersionsWithNegativeSessionIdsStillRead) {
    const history::local_time t{2024, 1, 2, 3, 4, 5, 0};
    std::string line;
    history::format_line(line, t, 77, "gw", 5, flow_of("GET", "http://a.example/", 1));
    const auto at = line.find("\"session\":5,");
    ASSERT_NE(at, std::string::npos);
    line.replace(at, 12, "\"session\":-2147483647,");
    input::ParserOfx p;
    input::Record r;
    const auto e = p.Parse(line, r);
    ASSERT_FALSE(e) << e.text();
    EXPECT_EQ(r.Session, -2147483647);
}

}  // namespace
