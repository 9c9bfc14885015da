// The line parsers of the proxy's JSON dialect and the squid-style dialect, and the record's domain.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "services/traffic/input/ofx_scan.hpp"
#include "services/traffic/input/parser.hpp"

namespace {

class LocalZone : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", "Europe/Berlin", 1);
        ::tzset();
    }
    void TearDown() override {
        ::unsetenv("TZ");
        ::tzset();
    }
};

// A line in the form the proxy writes, with the parts a test changes.
std::string ofx_line(const std::string& stamp = "2024-05-06T07:08:09.123456", const std::string& style = "proxy",
                     const std::string& url = "http://www.example.co.uk/a?b",
                     const std::string& headers = R"([{"name":"Host","value":"www.example.co.uk"}])",
                     const std::string& meta_extra = R"("cread":"120","cwritten":"4567")",
                     const std::string& user_name = "alice", const std::string& categories = "1026") {
    return R"({"timestamp":")" + stamp + R"(","thread":77,"hostname":"gw","session":12,"flow":{"id":3,"style":")" +
           style + R"(","meta":{"user_ip":"10.1.2.3","user_name":")" + user_name +
           R"(","auth_package":"local_users_database","origin_ip":"93.184.216.34","proxy_ip":"10.0.0.1",)" +
           meta_extra +
           R"(,"oread":"5000","owritten":"130"},"timings":{"ttfbc":1,"parse":0},"duration":{"ads":0,"cats":1},)" +
           R"("request":{"method":"GET","url":")" + url + R"(","version":"HTTP/1.1","headers":)" + headers +
           R"(,"categories":")" + categories +
           R"(","app":"","excludes":"0","verdict":{"type":"block","info":{"param1":"p1","param2":"p2","debug":"d"}},)" +
           R"("policy":"default","reason":"default"},"response":{"version":"HTTP/1.1","code":403,"code_str":"Forbidden",)" +
           R"("headers":[],"excludes":"0"}}})";
}

input::Record parse_ofx(const std::string& line) {
    input::ParserOfx p;
    input::Record r;
    const auto e = p.Parse(line, r);
    EXPECT_FALSE(e) << e.text() << "\n" << line;
    return r;
}

TEST_F(LocalZone, ProxyLineGivesEveryField) {
    const auto r = parse_ofx(ofx_line());
    // 07:08:09.123456 in Berlin summer time is 05:08:09.123456 UTC.
    EXPECT_EQ(r.Timestamp, 1714972089123456LL);
    EXPECT_EQ(r.Session, 12);
    EXPECT_EQ(r.UserID, "alice");
    EXPECT_EQ(r.UserIP, "10.1.2.3");
    EXPECT_EQ(r.UserName, "alice");
    EXPECT_EQ(r.Policy, "default");
    EXPECT_EQ(r.Member, "default");
    EXPECT_EQ(r.RequestSize, 120);
    EXPECT_EQ(r.ResponseSize, 4567);
    EXPECT_EQ(r.ResponseCode, 403);
    EXPECT_EQ(r.ResponseStatus, "Forbidden");
    EXPECT_EQ(r.RequestMethod, "GET");
    EXPECT_EQ(r.Categories, 1026);
    EXPECT_EQ(r.Verdict, "block");
    EXPECT_EQ(r.Param1, "p1");
    EXPECT_EQ(r.Param2, "p2");
    EXPECT_EQ(r.Debug, "d");
    EXPECT_EQ(r.RequestUrl, "http://www.example.co.uk/a?b");
    EXPECT_EQ(r.Domain, "example.co.uk");
    EXPECT_EQ(r.Module, "");
    EXPECT_EQ(r.ScanTime, 0);
    EXPECT_EQ(r.ResponseTime, 0);
    EXPECT_EQ(r.Milliseconds, 0);
}

TEST_F(LocalZone, OriginStyleTakesTheLastHostHeader) {
    auto r = parse_ofx(ofx_line("2024-01-01T00:00:00.5", "origin", "/p?q",
                                R"([{"name":"Host","value":"first.example.com"},{"name":"host","value":"second.example.com:8443"}])"));
    EXPECT_EQ(r.RequestUrl, "https://second.example.com:8443/p?q");
    EXPECT_EQ(r.Domain, "example.com");
    r = parse_ofx(ofx_line("2024-01-01T00:00:00", "origin", "/p", "[]"));
    EXPECT_EQ(r.RequestUrl, "https://KOVRIN_HOST_HEADER_EMPTY/p");
    r = parse_ofx(ofx_line("2024-01-01T00:00:00", "origin", "/p", R"([{"name":"HOST","value":""}])"));
    EXPECT_EQ(r.RequestUrl, "https://KOVRIN_HOST_HEADER_EMPTY/p");
}

TEST_F(LocalZone, CountsMasksAndUsers) {
    auto r = parse_ofx(ofx_line("2024-01-01T00:00:00", "proxy", "http://x.test/", "[]",
                                R"("cread":"n/a","cwritten":"0x10")", "", "-9223372036854775808"));
    EXPECT_EQ(r.RequestSize, 0);
    EXPECT_EQ(r.ResponseSize, 16);
    EXPECT_EQ(static_cast<std::uint64_t>(r.Categories), 1ull << 63);
    EXPECT_EQ(r.UserID, "10.1.2.3");
    EXPECT_EQ(r.UserName, "");
    // Whole seconds are written without a fraction.
    EXPECT_EQ(r.Timestamp, 1704063600LL * 1000000);
    r = parse_ofx(ofx_line("2024-01-01T00:00:00", "proxy", "http://x.test/", "[]", R"("cread":"010","cwritten":"0b11")",
                           "u", "junk"));
    EXPECT_EQ(r.RequestSize, 8);
    EXPECT_EQ(r.ResponseSize, 3);
    EXPECT_EQ(r.Categories, 0);
}

TEST_F(LocalZone, UnreadableLinesFail) {
    input::ParserOfx p;
    input::Record r;
    for (const std::string& bad :
         {std::string("not json"), std::string("[1,2]"), ofx_line("2024-01-01 00:00:00"), ofx_line("yesterday"),
          ofx_line("2024-01-01T00:00:00.1.2"),
          // a read key of the wrong type
          std::string(R"({"timestamp":"2024-01-01T00:00:00","session":"12"})"),
          std::string(R"({"timestamp":"2024-01-01T00:00:00","flow":{"response":{"code":"200"}}})"),
          std::string(R"({"timestamp":"2024-01-01T00:00:00","flow":{"request":{"headers":{}}}})")}) {
        EXPECT_TRUE(p.Parse(bad, r)) << bad;
    }
    // Keys that are not read are not checked.
    EXPECT_FALSE(p.Parse(R"({"timestamp":"2024-01-01T00:00:00","thread":"x","flow":{"timings":[]}})", r));
    // Keys match without regard to case.
    ASSERT_FALSE(p.Parse(R"({"TimeStamp":"2024-01-01T00:00:00","SESSION":5})", r));
    EXPECT_EQ(r.Session, 5);
}

// The one-pass reading against the complete grammar: the same error text for every line, and the
// same record for every line both read.
void expect_same_reading(const std::vector<std::string>& lines) {
    input::ParserOfx fast, grammar(false);
    for (const std::string& line : lines) {
        input::Record a, b;
        const auto ea = fast.Parse(line, a);
        const auto eb = grammar.Parse(line, b);
        const std::string shown = line.substr(0, 300);
        EXPECT_EQ(static_cast<bool>(ea), static_cast<bool>(eb)) << shown;
        EXPECT_EQ(ea.text(), eb.text()) << shown;
        if (!ea && !eb) {
            EXPECT_TRUE(a == b) << shown << "\n" << a.RequestUrl.substr(0, 80) << " / " << b.RequestUrl.substr(0, 80)
                                << " " << a.Session << " / " << b.Session << " " << a.UserName << " / " << b.UserName;
        }
    }
}

// The fast reading of the proxy's lines must give what the complete grammar gives: the same record
// for every line it reads, and the same error text for every line it leaves to the grammar.
TEST_F(LocalZone, FastReadingAgreesWithTheCompleteGrammar) {
    const std::string plain = ofx_line();
    auto with = [&](const std::string& from, const std::string& to) {
        std::string line = plain;
        const auto at = line.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) line.replace(at, from.size(), to);
        return line;
    };
    std::string deep_ok = "1", deep_bad = "1";
    for (int i = 0; i < 20; ++i) deep_ok = "[" + deep_ok + "]";
    for (int i = 0; i < 40; ++i) deep_bad = "[" + deep_bad + "]";
    const std::vector<std::string> lines = {
        plain,
        // escapes, in read and skipped keys
        with(R"("user_name":"alice")", R"("user_name":"CORP\\jdoe \"q\" \/ \u00e9\n\t")"),
        with(R"("url":"http://www.example.co.uk/a?b")", R"("url":"http://www.example.co.uk/\u0041?b=\ud83d\ude00")"),
        with(R"("url":"http://www.example.co.uk/a?b")", R"("url":"http://www.example.co.uk/\ud800")"),
        with(R"("hostname":"gw")", R"("hostname":"\ud800\u0041")"),
        with(R"("user_name":"alice")", R"("user_name":"a\\\\ud800")"),
        // long strings
        with("/a?b", "/" + std::string(200000, 'x') + "?b"),
        with(R"("hostname":"gw")", R"("hostname":")" + std::string(100000, 'y') + "\""),
        // keys in another case, repeated keys, nulls
        with(R"("url":)", R"("URL":)"),
        with(R"("flow":{"id":3,"style":)", R"("Flow":{"id":3,"STYLE":)"),
        with(R"({"name":"Host","value":)", R"({"NAME":"Host","Value":)"),
        with(R"("session":12,)", R"("session":12,"session":99,)"),
        with(R"("method":"GET",)", R"("method":"GET","method":"POST",)"),
        with(R"("session":12,)", R"("session":null,)"),
        with(R"("flow":{)", R"("flow":null,"flow":{)"),
        with(R"("headers":[)", R"("headers":[null,[1,{"a":2}],)"),
        with(R"("verdict":{"type":"block",)", R"("verdict":null,"verdict":{"type":"block",)"),
        // numbers at the edges of the columns
        with(R"("session":12,)", R"("session":18446744073709551615,)"),
        with(R"("session":12,)", R"("session":-0,)"),
        with(R"("session":12,)", R"("session":-9223372036854775808,)"),
        with(R"("session":12,)", R"("session":1e3,)"),
        with(R"("session":12,)", R"("session":123456789012345678901234567890,)"),
        with(R"("code":403,)", R"("code":18446744073709551615,)"),
        with(R"("thread":77,)", R"("thread":1.5e999,)"),
        with(R"("thread":77,)", R"("thread":01,)"),
        // read keys of the wrong type
        with(R"("session":12,)", R"("session":"12",)"),
        with(R"("session":12,)", R"("session":true,)"),
        with(R"("code":403,)", R"("code":403.5,)"),
        with(R"("url":"http://www.example.co.uk/a?b")", R"("url":5)"),
        with(R"("headers":[)", R"("headers":{"x":[)"),
        with(R"("headers":[)", R"("headers":["Host",)"),
        with(R"("meta":{)", R"("meta":[{)"),
        with(R"("categories":"1026")", R"("categories":{"a":1})"),
        // nesting in a key that is not read, within and past the limit
        with(R"("thread":77,)", R"("thread":)" + deep_ok + ","),
        with(R"("thread":77,)", R"("thread":)" + deep_bad + ","),
        // bytes around and inside the document
        "\xEF\xBB\xBF" + plain,
        "  " + plain,
        plain + "  ",
        plain + " x",
        plain + "{}",
        with("/a?b", "/a\xff\xfe?b"),
        with("/a?b", "/a\x01?b"),
        plain.substr(0, plain.size() - 1),
        "[]", "\"x\"", "12", "", "{}", "{\"timestamp\":\"2024-01-01T00:00:00\"}",
    };
    expect_same_reading(lines);
}

// The one-pass reading declines whatever it is not sure of; each line here is one it could read
// differently from the grammar if it took it wrongly.
TEST_F(LocalZone, OnePassReadingAgreesAtTheEdgesOfTheGrammar) {
    const std::string plain = ofx_line();
    auto with = [&](const std::string& from, const std::string& to) {
        std::string line = plain;
        const auto at = line.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) line.replace(at, from.size(), to);
        return line;
    };
    const std::string thread = R"("thread":77,)", session = R"("session":12,)",
                      url = R"("url":"http://www.example.co.uk/a?b")";
    std::vector<std::string> lines;
    // numbers in a key that is not read, and in read ones
    for (const char* n : {"-", "1.", ".5", "1e", "1e+", "1E5", "2.50e-3", "-0.0", "1e1234", "1e12345", "-01", "00",
                          "0x10", "+1", "1.5.5", "--1", "0.", "7e-0", "1_000"}) {
        lines.push_back(with(thread, std::string(R"("thread":)") + n + ","));
        lines.push_back(with(session, std::string(R"("session":)") + n + ","));
    }
    for (const char* n : {"0", "-1", "999999999999999999", "-999999999999999999", "1000000000000000000",
                          "9223372036854775807", "9223372036854775808", "-9223372036854775808",
                          "-9223372036854775809", "18446744073709551616", "0012"}) {
        lines.push_back(with(session, std::string(R"("session":)") + n + ","));
        lines.push_back(with(R"("code":403,)", std::string(R"("code":)") + n + ","));
    }
    // literals
    for (const char* v : {"true", "false", "null", "tru", "nul", "fals", "falsee", "nulll", "True", "NULL", "n"}) {
        lines.push_back(with(thread, std::string(R"("thread":)") + v + ","));
        lines.push_back(with(url, std::string(R"("url":)") + v));
    }
    // escapes of every kind, in keys, read strings and strings passed over
    for (const char* e : {R"(\")", R"(\\)", R"(\/)", R"(\b)", R"(\f)", R"(\n)", R"(\r)", R"(\t)", R"(\u0000)",
                          R"(\u007f)", R"(\u00FC)", R"(\u20ac)", R"(\uFFFF)", R"(\x)", R"(\u12)", R"(\u12G4)", R"(\)",
                          R"(\uD83D\uDE00)", R"(\uDE00)", R"(\U0041)"}) {
        lines.push_back(with(url, std::string(R"("url":"http://x.test/)") + e + "\""));
        lines.push_back(with(R"("hostname":"gw")", std::string(R"("hostname":"g)") + e + "w\""));
        lines.push_back(with(R"("thread":)", std::string(R"("th)") + e + R"(read":)"));
    }
    lines.push_back(with(R"("url":)", R"("\u0075rl":)"));
    lines.push_back(with(R"("session":)", R"("sess\u0069on":)"));
    // raw bytes: controls, DEL, UTF-8 and bytes that are not UTF-8, NUL
    for (const std::string& b : {std::string("\x01"), std::string("\x1f"), std::string("\x7f"), std::string("\xc3\xbc"),
                                std::string("\xe2\x82\xac"), std::string("\xff"), std::string(1, '\0')}) {
        lines.push_back(with(R"("user_name":"alice")", R"("user_name":"al)" + b + "ice\""));
        lines.push_back(with(R"("hostname":"gw")", R"("hostname":"g)" + b + "w\""));
        lines.push_back(with(R"("user_name":)", R"("user)" + b + R"(_name":)"));
        lines.push_back(with(thread, thread + b));
        lines.push_back(plain + b);
    }
    // keys near the read ones: longer, shorter, one byte off, in other letter case, past 16 bytes
    const std::pair<const char*, const char*> keys[] = {
        {"timestamp", "timestamp2"}, {"timestamp", "timestam"}, {"timestamp", "Timestamp"}, {"timestamp", "TIMESTAMP"},
        {"timestamp", "timestamp_with_a_long_tail"}, {"user_ip", "user-ip"}, {"user_ip", "user_IP"},
        {"user_ip", "USER_IP"}, {"user_ip", "user\x7fip"}, {"user_ip", "user ip"}, {"user_ip", "user_ip "},
        {"param1", "PARAM1"}, {"param1", "param!"}, {"param1", "param\x11"}, {"code_str", "code_STR"},
        {"categories", "categorieS"}, {"categories", "categories_"}, {"value", "VALUE"}, {"name", "Name"},
        {"name", "nAME"}};
    for (const auto& [from, to] : keys)
        lines.push_back(with("\"" + std::string(from) + "\":", "\"" + std::string(to) + "\":"));
    // empty objects and arrays, read and passed over
    const std::string timings = R"("timings":{"ttfbc":1,"parse":0})";
    const std::string host = R"("headers":[{"name":"Host",)";
    lines.push_back(with(R"("meta":{)", R"("meta":{},"x":{)"));
    lines.push_back(with(timings, R"("timings":{})"));
    lines.push_back(with(timings, R"("timings":[])"));
    lines.push_back(with(timings, R"("timings":[{},[],[[]],{"a":[]}])"));
    lines.push_back(with(R"("headers":[{"name":"Host","value":"www.example.co.uk"}])", R"("headers":[])"));
    lines.push_back(with(R"("headers":[{"name":"Host","value":"www.example.co.uk"}])", R"("headers":[{}])"));
    lines.push_back(with(host, R"("headers":[{"name":"Host","x":{"name":"q"},)"));
    lines.push_back(with(host, R"("headers":[1,{"name":"Host",)"));
    lines.push_back(with(host, R"("headers":[true,{"name":"Host",)"));
    lines.push_back(with(host, R"("headers":["x",{"name":"Host",)"));
    lines.push_back(with(host, R"("headers":[{"name":5,"value":"x"},{"name":"Host",)"));
    lines.push_back(with(host, R"("headers":[{"name":["Host"]},{"name":"Host",)"));
    // separators out of place
    for (const char* t : {R"("thread":77,,)", R"("thread"::77,)", R"("thread" 77,)", R"("thread",77,)", R"(,"thread":77,)"})
        lines.push_back(with(thread, t));
    for (const char* t : {R"("timings":{"ttfbc":1,})", R"("timings":{"ttfbc":1]})", R"("timings":{"ttfbc":[1,],)",
                          R"("timings":{"ttfbc" 1,)", R"("timings":{ttfbc:1,)", R"("timings":{"ttfbc":1 2,)"})
        lines.push_back(with(R"("timings":{"ttfbc":1,)", t));
    lines.push_back(with(R"("meta":{)", R"("meta":{,)"));
    for (const char* tail : {"}", ",", " \t\r\n", "\x0b", "\x0c"}) lines.push_back(plain + tail);
    lines.push_back(" \t" + plain);
    // nesting around the depth the one pass follows, passed over and in read objects
    for (int depth : {13, 14, 15, 16, 17, 30, 31, 32}) {
        std::string arrays = "1", objects = "1", mixed = "1";
        for (int i = 0; i < depth; ++i) {
            arrays = "[" + arrays + "]";
            objects = R"({"k":)" + objects + "}";
            mixed = i % 2 ? "[" + mixed + "]" : R"({"k":)" + mixed + "}";
        }
        for (const std::string& v : {arrays, objects, mixed}) {
            lines.push_back(with(thread, R"("thread":)" + v + ","));
            lines.push_back(with(R"("version":"HTTP/1.1","headers":[)", R"("version":)" + v + R"(,"headers":[)"));
            lines.push_back(with(host, R"("headers":[)" + v + R"(,{"name":"Host",)"));
        }
    }
    // hosts of the origin style: escaped values, later escaped headers, repeated and cased names
    const std::string origin = with(R"("style":"proxy")", R"("style":"origin")");
    auto origin_with = [&](const std::string& headers) {
        std::string line = origin;
        const std::string from = R"("headers":[{"name":"Host","value":"www.example.co.uk"}])";
        line.replace(line.find(from), from.size(), R"("headers":)" + headers);
        return line;
    };
    for (const char* h : {R"([{"name":"Host","value":"a\u0041.example.com"},{"name":"X","value":"b\u0042"}])",
                          R"([{"name":"X","value":"b\u0042"},{"name":"hOsT","value":"c\u0043.example.com"}])",
                          R"([{"name":"Host","value":"first.example"},{"name":"Host","value":null}])",
                          R"([{"name":"Host","value":"first.example"},{"name":"Host"}])",
                          R"([{"value":"v.example","name":"Host"}])", R"([{"name":"Hos\u0074","value":"e.example"}])",
                          R"([{"name":"Host ","value":"e.example"}])",
                          R"([{"name":"Host","value":"e.example","value":"f.example"}])",
                          R"([{"name":"Host","value":"a.example"}],"headers":[{"name":"X","value":"y"}])"})
        lines.push_back(origin_with(h));
    expect_same_reading(lines);
}

// Every cut of a line, the last one the whole line; and the line with white space at every place the
// grammar allows it.
TEST_F(LocalZone, OnePassReadingAgreesOnCutLinesAndWhiteSpace) {
    const std::string plain = ofx_line("2024-01-01T00:00:00.5", "origin", "/p?q",
                                       R"([{"name":"Host","value":"h\u00e9.example.com"},null,[1,{"a":[true,false]}]])");
    std::vector<std::string> lines;
    for (std::size_t n = 0; n <= plain.size(); ++n) lines.push_back(plain.substr(0, n));
    for (const std::string& space : {std::string(" "), std::string("\t\r\n "), std::string("\n")}) {
        std::string spaced;
        bool in_string = false, escaped = false;
        for (const char c : plain) {
            spaced += c;
            if (in_string) {
                if (escaped) escaped = false;
                else if (c == '\\') escaped = true;
                else if (c == '"') in_string = false;
                if (!in_string) spaced += space;
            } else if (c == '"') {
                in_string = true;
            } else if (c == '{' || c == '[' || c == ',' || c == ':' || c == '}' || c == ']') {
                spaced += space;
            }
        }
        lines.push_back(spaced);
        lines.push_back(space + spaced);
    }
    expect_same_reading(lines);
    // The spaced forms read as the plain one.
    input::ParserOfx p;
    input::Record a, b;
    ASSERT_FALSE(p.Parse(plain, a));
    ASSERT_FALSE(p.Parse(lines[lines.size() - 2], b)) << lines[lines.size() - 2];
    EXPECT_TRUE(a == b);
    EXPECT_EQ(a.RequestUrl, "https://h\xC3\xA9.example.com/p?q");
}

// The lines the proxy writes are taken by the one pass itself, not left to the grammar: values of
// every kind under keys not read, escapes in read texts, white space.
TEST_F(LocalZone, OnePassTakesTheProxysLines) {
    const std::string plain = ofx_line();
    const std::string lines[] = {
        plain,
        ofx_line("2024-01-01T00:00:00", "origin", "/p", R"([{"name":"Host","value":"a\u0041.example"},null,[]])"),
        ofx_line("2024-01-01T00:00:00", "proxy", R"(http://x.test/\"q\"\\\u00e9)", "[]",
                 R"("cread":"1","cwritten":"2","x":[1.5,-2,0,3e10,2.50e-3,true,false,null,"s\"",{},[]])"),
        "{ \"timestamp\" : \"2024-01-01T00:00:00\" , \"session\" : -5 , \"flow\" : { } }\t",
        "{\"timestamp\":\"2024-01-01T00:00:00\",\"junk\":\"\xff\xfe \x7f \xc3\xbc\"}",
    };
    input::ofx::scanner scanner;
    for (const std::string& line : lines) {
        input::Record r;
        input::ofx::texts t;
        EXPECT_TRUE(scanner.read(line, r, t)) << line;
    }    expect_same_reading({std::begin(lines), std::end(lines)});
}

TEST_F(LocalZone, SquidStyleLine) {
    input::ParserHv p;
    input::Record r;
    const std::string line =
        "1714972089.250    17 10.1.2.3 TCP_MISS/200 4567 GET http://www.example.com/x alice HIER_DIRECT/1.2.3.4 "
        "text/html \"hv-iid=42\" \"hv-policy=staff\" \"hv-member=group:x\" \"squid-gt-st=321\" "
        "\"hv-categories=1024\" \"hv-scanflags=1\" \"hv-verdict=2\" \"hv-module=1024\" \"hv-param1=a b\" "
        "\"hv-param2=\" \"hv-debug=dbg\" \"hv-timing= 9 \"";
    ASSERT_FALSE(p.Parse(line, r));
    EXPECT_EQ(r.Timestamp, 1714972089250000LL);
    EXPECT_EQ(r.ResponseTime, 17);
    EXPECT_EQ(r.UserIP, "10.1.2.3");
    EXPECT_EQ(r.ResponseStatus, "TCP_MISS");
    EXPECT_EQ(r.ResponseCode, 200);
    EXPECT_EQ(r.ResponseSize, 4567);
    EXPECT_EQ(r.RequestMethod, "GET");
    EXPECT_EQ(r.RequestUrl, "http://www.example.com/x");
    EXPECT_EQ(r.Domain, "example.com");
    EXPECT_EQ(r.UserName, "alice");
    EXPECT_EQ(r.UserID, "alice");
    EXPECT_EQ(r.Session, 42);
    EXPECT_EQ(r.Policy, "staff");
    EXPECT_EQ(r.Member, "group:x");
    EXPECT_EQ(r.RequestSize, 321);
    EXPECT_EQ(r.Categories, 1024);
    EXPECT_EQ(r.Verdict, "block");
    EXPECT_EQ(r.Module, "categories");
    EXPECT_EQ(r.Param1, "a b");
    EXPECT_EQ(r.Param2, "");
    EXPECT_EQ(r.Debug, "dbg");
    EXPECT_EQ(r.ScanTime, 9);
}

TEST_F(LocalZone, SquidStyleWithoutAnnotationsAndTheBypassRule) {
    input::ParserHv p;
    input::Record r;
    ASSERT_FALSE(p.Parse("1714972089.000 - - NONE/x - CONNECT host.example.org:443 -", r));
    EXPECT_EQ(r.Session, 0);
    EXPECT_EQ(r.Verdict, "forward");
    EXPECT_EQ(r.Module, "none");
    EXPECT_EQ(r.ResponseStatus, "NONE");
    EXPECT_EQ(r.ResponseCode, 0);
    EXPECT_EQ(r.UserID, "-");
    EXPECT_EQ(r.UserName, "-");
    EXPECT_EQ(r.Domain, "example.org");

    const std::string base = "1714972089.000 5 10.0.0.9 TCP_MISS/";
    ASSERT_FALSE(p.Parse(base + "200 1 GET http://a.test/ - \"hv-iid=7\" \"hv-verdict=0\"", r));
    EXPECT_EQ(r.Verdict, "bypass");
    EXPECT_EQ(r.UserID, "10.0.0.9");
    ASSERT_FALSE(p.Parse(base + "304 1 GET http://a.test/ - \"hv-iid=7\" \"hv-verdict=0\"", r));
    EXPECT_EQ(r.Verdict, "forward");
    ASSERT_FALSE(p.Parse(base + "200 1 GET http://a.test/ - \"hv-iid=7\" \"hv-verdict=0\" \"hv-scanflags=2\"", r));
    EXPECT_EQ(r.Verdict, "forward");
    ASSERT_FALSE(p.Parse(base + "200 1 GET http://a.test/ - \"hv-iid=99999999999999999999\" \"hv-verdict=9\"", r));
    EXPECT_EQ(r.Session, INT64_MAX);
    EXPECT_EQ(r.Verdict, "error");
}

TEST_F(LocalZone, SquidStyleTimeErrors) {
    input::ParserHv p;
    input::Record r;
    const struct {
        std::string line;
        std::string error;
    } cases[] = {
        {"1714972089 5 x", "squid time value cannot be parsed into sec.msec in line: 1714972089 5 x"},
        {"1.2.3 5 x", "squid time value cannot be parsed into sec.msec in line: 1.2.3 5 x"},
        {"abc.250 5 x", "squid time value cannot be parsed into sec.msec as ints in line: abc.250 5 x"},
        {std::string(70, '1') + ".0 x", "squid time value is too long in line: " + std::string(70, '1') + ".0 x"},
        {"99999999999.000 5 x \"hv-iid=1\"",
         "squid time value is from the future comparing to tomorrow in line: 99999999999.000 5 x "},
    };
    for (const auto& c : cases) {
        const auto e = p.Parse(c.line, r);
        ASSERT_TRUE(e) << c.line;
        EXPECT_EQ(e.text(), c.error);
    }
}

TEST(Tables, VerdictsAndModules) {
    EXPECT_EQ(input::parse_verdict(0), "forward");
    EXPECT_EQ(input::parse_verdict(1), "adapt");
    EXPECT_EQ(input::parse_verdict(2), "block");
    EXPECT_EQ(input::parse_verdict(3), "rescan");
    EXPECT_EQ(input::parse_verdict(4), "bypass");
    EXPECT_EQ(input::parse_verdict(5), "error");
    EXPECT_EQ(input::parse_verdict(-1), "error");
    const std::pair<std::int64_t, const char*> modules[] = {
        {0, "none"}, {1, "error"}, {2, "clean"}, {4, "adblock"}, {256, "adult_phrases"}, {4096, "http_sanitation"},
        {8192, "content_content_type"}, {262144, "content_file_size"}, {1048576, "sslbump"},
        {16777216, "categories_ai"}, {33554432, "max"}, {3, "error"}, {67108864, "error"}};
    for (const auto& [v, name] : modules) EXPECT_EQ(input::parse_module(v), name) << v;
    std::unique_ptr<input::Parser> parser;
    for (const char* d : {"ofx", "ostrany", "hv", "bq", "halvane", "brisel"}) EXPECT_FALSE(input::ConstructParser(d, parser)) << d;
    const auto e = input::ConstructParser("OFX", parser);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "cannot create parser for unknown dialect 'OFX'");
}

TEST(Domain, TheFirstRuleThatAppliesDecides) {
    const struct {
        const char* method;
        const char* url;
        const char* domain;
    } cases[] = {
        {"GET", "error:transaction-end-before-headers", "error_transaction_end_before_headers"},
        {"CONNECT", "a.b.example.com:443", "example.com"},
        {"CONNECT", "93.184.216.34:443", "93.184.216.34:443"},
        {"GET", "http://10.0.0.1:8080/x", "10.0.0.1:8080"},
        {"GET", "/only/a/path", "empty"},
        {"GET", "http://localhost/", "localhost"},
        {"GET", "http://co.uk/", "co.uk"},
        {"GET", "https://a.b.example.co.uk/", "example.co.uk"},
        {"GET", "http://WWW.Example.COM/", "example.com"},
        {"GET", "cache_object://localhost/info", "localhost"},
        {"GET", "http://[2001:db8::1]:8080/", "[2001:db8::1]:8080"},
        {"GET", "http://bad host/", "error"},
        {"connect", "a.example.com:443", "empty"},  // only the exact method adds a scheme
    };
    for (const auto& c : cases) EXPECT_EQ(input::parse_domain(c.method, c.url), c.domain) << c.method << " " << c.url;
    input::Record r;
    r.RequestUrl = "https://x/y://z";
    EXPECT_EQ(input::GetRecordScheme(r), "https://");
    r.RequestUrl = "x.test:443";
    EXPECT_EQ(input::GetRecordScheme(r), "");
}

// The memory of domains gives what parsing each URL gives: for the method's own scheme mark, for
// authorities long and short, as it grows and after it starts over.
TEST(Domain, TheMemoryGivesWhatParsingGives) {
    input::domain_cache cache;
    const std::string long_host = std::string(70, 'l') + ".example.org";
    const std::pair<const char*, std::string> urls[] = {
        {"GET", "http://x.example.com/a"}, {"CONNECT", "http://x.example.com/a"}, {"GET", "http://x.example.com/b?c#d"},
        {"CONNECT", "x.example.com:443"}, {"GET", "x.example.com:443"}, {"CONNECT", ""}, {"CONNECT", "/x"},
        {"GET", "http://" + long_host + "/"}, {"GET", "https://" + long_host + ":8443/p"},
        {"GET", "http://y.example.net/%zz"}, {"GET", "http://y.example.net/a b"}, {"GET", "http://y.example.net/#a#b"},
        {"GET", "http://10.0.0.1:80/"}, {"GET", "error:bad-request"}, {"GET", "cache_object://localhost/x"},
    };
    for (int round = 0; round < 2; ++round)
        for (const auto& [method, url] : urls) EXPECT_EQ(cache.get(method, url), input::parse_domain(method, url)) << url;
    // Past the most it remembers, and the early ones again.
    for (int i = 0; i < 70000; i += 1) {
        const std::string url = "http://h" + std::to_string(i) + ".example.co.uk/x";
        ASSERT_EQ(cache.get("GET", url), "example.co.uk") << url;
    }
    for (const auto& [method, url] : urls) EXPECT_EQ(cache.get(method, url), input::parse_domain(method, url)) << url;
    EXPECT_EQ(cache.get("GET", "http://h5.other.test/"), "other.test");
}

}  // namespace
