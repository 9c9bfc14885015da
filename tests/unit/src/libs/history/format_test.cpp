#include <limits>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "include.core/records/flow.hpp"
#include "libs/history/format.hpp"

using namespace std::string_literals;

namespace {

history::local_time at(int h, int m, int s, int us) { return {2026, 12, 14, h, m, s, us}; }

std::string line_of(const network::flow& f, const history::local_time& t = at(10, 0, 5, 0)) {
    std::string out;
    history::format_line(out, t, 4242, "gw01", 7, f);
    return out;
}

std::string escaped(std::string_view in) {
    std::string out;
    history::append_escaped(out, in);
    return out;
}

network::flow full_flow() {
    network::flow f;
    f.id = 3;
    f.style = br::proxy_style;
    f.meta = {"10.1.2.3", "alice", "Basic", "93.184.216.34", "10.0.0.1", 100, 40, 18446744073709551615ull, 5};
    f.timings.flow = {0, 999999999999};
    f.timings.ttfbc = {1000, 2501000};       // 2.5 ms -> 2
    f.timings.download = {5000000, 0};       // negative span, truncated toward zero: -5
    f.durations[network::filter_durations::cats] = 12;
    f.durations[network::filter_durations::htm] = -1;
    f.request = std::make_shared<br::request>();
    auto& r = *f.request;
    r.method = "GET";
    r.url = "http://example.org/a?b=1";
    r.version = "HTTP/1.1";
    r.headers.add("host", "lower.example");
    r.headers.add("Host", "example.org");
    r.headers.add("Accept", "*/*");
    r.categories = static_cast<std::int64_t>(0x8000000000000001ull);
    r.app = "web";
    r.excludes = 4294967295u;
    r.verdict.blocked = 1;
    r.verdict.param1 = "example.org";
    r.verdict.param2 = "category";
    r.policy = "default";
    r.reason = "by address";
    f.response = std::make_shared<br::response>();
    auto& s = *f.response;
    s.version = "HTTP/1.1";
    s.code = 403;
    s.code_str = "Forbidden";
    s.headers.add("content-type", "text/plain");
    s.headers.add("Content-Type", "text/html");
    s.excludes = 2;
    return f;
}

TEST(AccessLogLine, WritesEveryKeyInOrderWithItsType) {
    const std::string expected =
        R"({"timestamp":"2026-12-14T10:00:05","thread":4242,"hostname":"gw01","session":7,"flow":{"id":3,"style":"proxy",)"
        R"("meta":{"user_ip":"10.1.2.3","user_name":"alice","auth_package":"Basic","origin_ip":"93.184.216.34",)"
        R"("proxy_ip":"10.0.0.1","cread":"100","cwritten":"40","oread":"18446744073709551615","owritten":"5"},)"
        R"("timings":{"ttfbc":2,"parse":0,"auth":0,"scanc":0,"resolve":0,"endpoints":0,"ttfbo":0,"connect":0,)"
        R"("handshake":0,"imitate":0,"upload":0,"buffering":0,"scano":0,"download":-5},)"
        R"("duration":{"ads":0,"prv":0,"cats":12,"apph":0,"appe":0,"iwf":0,"ctiru":0,"cust":0,"protoh":0,"protoe":0,)"
        R"("advh":0,"adve":0,"advo":0,"heu":0,"gsb":0,"ten":0,"yt":0,"geo":0,"cnt":0,"av":0,"lang":0,"htm":-1},)"
        R"("request":{"method":"GET","url":"http://example.org/a?b=1","version":"HTTP/1.1",)"
        R"("headers":[{"name":"Host","value":"example.org"}],"categories":"-9223372036854775807","app":"web",)"
        R"("excludes":"4294967295","verdict":{"type":"block","info":{"param1":"example.org","param2":"category",)"
        R"("debug":""}},"policy":"default","reason":"by address"},)"
        R"("response":{"version":"HTTP/1.1","code":403,"code_str":"Forbidden",)"
        R"("headers":[{"name":"Content-Type","value":"text/html"}],"excludes":"2"}}})";
    EXPECT_EQ(line_of(full_flow()), expected);
}

// One-digit objects and the others are written alike, and a line never shows the last line's numbers.
TEST(AccessLogLine, EachTimingShownWhateverTheOthers) {
    const struct {
        std::int64_t handshake_ns;
        std::int32_t lang_ms;
        const char* handshake;
        const char* lang;
    } cases[] = {
        {0, 0, "0", "0"},
        {9'999'999, 9, "9", "9"},
        {10'000'000, 10, "10", "10"},
        {-1'000'000, -1, "-1", "-1"},
        {3'000'000, 0, "3", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.handshake);
        network::flow f;
        f.timings.handshake = {0, c.handshake_ns};
        f.durations[network::filter_durations::lang] = c.lang_ms;
        const auto line = line_of(f);
        EXPECT_NE(line.find(R"("timings":{"ttfbc":0,"parse":0,"auth":0,"scanc":0,"resolve":0,"endpoints":0,"ttfbo":0,)"
                            R"("connect":0,"handshake":)"s +
                            c.handshake + R"(,"imitate":0,"upload":0,"buffering":0,"scano":0,"download":0},)"),
                  std::string::npos)
            << line;
        EXPECT_NE(line.find(R"("duration":{"ads":0,"prv":0,"cats":0,"apph":0,"appe":0,"iwf":0,"ctiru":0,"cust":0,)"
                            R"("protoh":0,"protoe":0,"advh":0,"adve":0,"advo":0,"heu":0,"gsb":0,"ten":0,"yt":0,)"
                            R"("geo":0,"cnt":0,"av":0,"lang":)"s +
                            c.lang + R"(,"htm":0},)"),
                  std::string::npos)
            << line;
    }
}

TEST(AccessLogLine, MissingRecordsAreEmptyObjects) {
    network::flow f;
    f.style = br::origin_style;
    const auto v = boost::json::parse(line_of(f));
    const auto& flow = v.at("flow").as_object();
    EXPECT_EQ(flow.at("style").as_string(), "origin");
    EXPECT_TRUE(flow.at("request").as_object().empty());
    EXPECT_TRUE(flow.at("response").as_object().empty());
}

TEST(AccessLogLine, VerdictTypes) {
    const std::pair<std::uint32_t, const char*> cases[] = {{0, "forward"}, {1, "block"}, {2, "unknown"}, {23, "unknown"}};
    for (const auto& [blocked, text] : cases) {
        auto f = full_flow();
        f.request->verdict.blocked = blocked;
        const auto v = boost::json::parse(line_of(f));
        EXPECT_EQ(v.at_pointer("/flow/request/verdict/type").as_string(), text) << blocked;
    }
}

TEST(AccessLogLine, HeaderNamesMatchCaseSensitively) {
    auto f = full_flow();
    f.request->headers = {{"host", "a"}, {"HOST", "b"}};
    f.response->headers = {{"content-type", "text/html"}};
    const auto v = boost::json::parse(line_of(f));
    EXPECT_TRUE(v.at_pointer("/flow/request/headers").as_array().empty());
    EXPECT_TRUE(v.at_pointer("/flow/response/headers").as_array().empty());
}

TEST(AccessLogLine, TimestampFractionOnlyWhenMicrosecondsAreSet) {
    const std::pair<history::local_time, const char*> cases[] = {
        {at(10, 0, 5, 0), "2026-12-14T10:00:05"},
        {at(10, 0, 5, 500), "2026-12-14T10:00:05.000500"},
        {at(23, 59, 59, 999999), "2026-12-14T23:59:59.999999"},
        {{987, 1, 2, 3, 4, 5, 1}, "0987-01-02T03:04:05.000001"},
    };
    for (const auto& [t, text] : cases) {
        std::string out;
        history::append_timestamp(out, t);
        EXPECT_EQ(out, text);
    }
    EXPECT_EQ(history::access_log_file_name(at(0, 0, 0, 0)), "2026-12-14.access.log");
}

TEST(AccessLogLine, EscapesQuotesBackslashAndControlCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        {"a\"b", "a\\\"b"},
        {"a\\b", "a\\\\b"},
        {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
        {std::string("\x00\x01\x1f", 3), "\\u0000\\u0001\\u001f"},
        {"\x0b", "\\u000b"},
        {"/path\x7f", "/path\x7f"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(escaped(in), out) << in;
}

// Plain runs are copied a word at a time: a byte that needs escaping is found wherever it stands, and
// the bytes on either side of each boundary of the word test stay plain.
TEST(AccessLogLine, EveryPositionInALongRunIsLookedAt) {
    const std::pair<std::string, std::string> bytes[] = {
        {"\"", "\\\""}, {"\\", "\\\\"}, {"\x01", "\\u0001"}, {"\x1f", "\\u001f"}, {std::string(1, '\0'), "\\u0000"},
        {"\xC3\xA9", "\xC3\xA9"}, {"\xff", "\xEF\xBF\xBD"}, {"\x80", "\xEF\xBF\xBD"},
        {" ", " "}, {"!", "!"}, {"#", "#"}, {"[", "["}, {"]", "]"}, {"\x7f", "\x7f"},
    };
    for (const auto& [in, out] : bytes)
        for (std::size_t at = 0; at < 20; ++at) {
            const std::string before(at, 'a'), after(19 - at, 'z');
            EXPECT_EQ(escaped(before + in + after), before + out + after) << "byte " << int(static_cast<unsigned char>(in[0])) << " at " << at;
        }
}

TEST(AccessLogLine, ValidUtf8IsCopiedAndInvalidBytesBecomeReplacementCharacters) {
    const std::string fffd = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> cases[] = {
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"\xEF\xBF\xBF", "\xEF\xBF\xBF"},                 // a noncharacter is still valid UTF-8
        {"a\x80z", "a" + fffd + "z"},                      // stray continuation byte
        {"\xE2\x82", fffd + fffd},                          // cut sequence at the end
        {"\xE2\x82z", fffd + fffd + "z"},                   // cut sequence before ASCII
        {"\xC0\xAF", fffd + fffd},                          // overlong
        {"\xE0\x80\xAF", fffd + fffd + fffd},               // overlong three-byte form
        {"\xED\xA0\x80", fffd + fffd + fffd},               // UTF-16 surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},    // above U+10FFFF
        {"\xF5\xFF", fffd + fffd},
        {"\xC3\"", fffd + "\\\""},                          // a quote never hides in a sequence
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(escaped(in), out);
}

TEST(AccessLogLine, LineWithHostileTextsStaysOneValidJsonObject) {
    auto f = full_flow();
    f.meta.user_name = "ev\"il\\\r\n\x01\xff\xfe";
    f.request->url = "http://x/\xC3(\x00)"s;
    f.request->verdict.debug = "line1\nline2";
    const auto line = line_of(f);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(line.find('\r'), std::string::npos);
    boost::json::error_code ec;
    const auto v = boost::json::parse(line, ec);  // Boost.JSON refuses invalid UTF-8
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(v.at_pointer("/flow/meta/user_name").as_string(), "ev\"il\\\r\n\x01\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(v.at_pointer("/flow/request/verdict/info/debug").as_string(), "line1\nline2");
}

TEST(AccessLogLine, ExtremeNumbersAndLongTextsAreWrittenWhole) {
    auto f = full_flow();
    f.id = std::numeric_limits<std::uint64_t>::max();
    f.meta.cread = std::numeric_limits<std::uint64_t>::max();
    f.timings.parse = {0, std::numeric_limits<std::int64_t>::max()};  // kept as its low 32 bits
    for (std::size_t i = 0; i < network::filter_durations::count; ++i)
        f.durations[i] = std::numeric_limits<std::int32_t>::min();
    f.request->categories = std::numeric_limits<std::int64_t>::min();
    f.response->code = std::numeric_limits<std::int32_t>::min();
    const std::string controls(100000, '\x01');
    f.request->url = controls;
    std::string out = "prefix:";
    history::format_line(out, at(1, 2, 3, 4), std::numeric_limits<std::int32_t>::min(), std::string(5000, 'h'),
                         std::numeric_limits<std::int32_t>::min(), f);
    ASSERT_EQ(out.rfind("prefix:", 0), 0u);
    const auto v = boost::json::parse(std::string_view(out).substr(7));
    EXPECT_EQ(v.at_pointer("/flow/id").to_number<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(v.at_pointer("/flow/request/categories").as_string(), "-9223372036854775808");
    EXPECT_EQ(v.at_pointer("/flow/duration/htm").as_int64(), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(v.at_pointer("/flow/request/url").as_string(), controls);
    EXPECT_EQ(v.at_pointer("/flow/timings/parse").as_int64(),
              static_cast<std::int32_t>(std::numeric_limits<std::int64_t>::max() / 1000000));
}

}  // namespace
