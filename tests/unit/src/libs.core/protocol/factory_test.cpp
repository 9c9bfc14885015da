// header list, head parsing and the record factory, with the strict rules.
#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include "tests/unit/support/error_of.hpp"

#include <memory>
#include <string>
#include <vector>

#include "libs.core/protocol/factory.hpp"

namespace {

using http::protocol_error;

std::shared_ptr<br::request> request_of(const std::string& text) {
    auto r = std::make_shared<br::request>();
    http::factory::construct_request(text, r);
    return r;
}

std::shared_ptr<br::response> response_of(const std::string& text) {
    auto r = std::make_shared<br::response>();
    http::factory::construct_response(text, r);
    return r;
}

using ostrany::test::error_of;

// ---- header list -------------------------------------------------------------------------------

TEST(Headers, GetIsCaseInsensitiveAndFirstWins) {
    http::headers h{{"Accept", "a"}, {"ACCEPT", "b"}};
    std::string v = "untouched";
    EXPECT_TRUE(h.get("accept", v));
    EXPECT_EQ(v, "a");
    v = "untouched";
    EXPECT_FALSE(h.get("Accepted", v));
    EXPECT_EQ(v, "untouched");
    EXPECT_EQ(h.count("aCCept"), 2u);
}

TEST(Headers, SetReplacesFirstKeepingStoredName) {
    // set copies the value, set_moved takes it over: the list ends the same.
    using setter = void (*)(http::headers&, std::string_view, std::string);
    const setter setters[] = {[](http::headers& h, std::string_view n, std::string v) { h.set(n, v); },
                              [](http::headers& h, std::string_view n, std::string v) { h.set_moved(n, std::move(v)); }};
    for (const auto set : setters) {
        http::headers h{{"Content-Type", "a"}, {"content-type", "b"}};
        set(h, "CONTENT-TYPE", "c");
        ASSERT_EQ(h.size(), 2u);
        EXPECT_EQ(h[0], (http::header{"Content-Type", "c"}));
        EXPECT_EQ(h[1], (http::header{"content-type", "b"}));
        set(h, "X-New", "a value too long for a short string's own room");
        EXPECT_EQ(h[2], (http::header{"X-New", "a value too long for a short string's own room"}));
    }
}

TEST(Headers, RemoveRemovesEveryMatchKeepingOrder) {
    http::headers h{{"A", "1"}, {"Set-Cookie", "x"}, {"B", "2"}, {"set-cookie", "y"}, {"C", "3"}};
    h.remove("SET-COOKIE");
    EXPECT_EQ(h, (http::headers{{"A", "1"}, {"B", "2"}, {"C", "3"}}));
}

TEST(Headers, NamesFoldOnlyAscii) {
    http::headers h{{"\xC3\x84rger", "1"}};
    std::string v;
    EXPECT_FALSE(h.get("\xC3\xA4rger", v));  // non-ASCII bytes never fold
    EXPECT_TRUE(h.get("\xC3\x84RGER", v));
}

struct line_case {
    const char* line;
    const char* name;   // nullptr: skipped
    const char* value;
    const char* error;  // substring of the error, nullptr: none
};

class AppendLines : public ::testing::TestWithParam<line_case> {};

TEST_P(AppendLines, Case) {
    const auto& c = GetParam();
    http::headers h;
    const std::vector<std::string> lines{c.line};
    const auto err = error_of([&] { h.append_lines(lines); });
    if (c.error) {
        EXPECT_NE(err.find(c.error), std::string::npos) << "line [" << c.line << "] gave: " << err;
        EXPECT_TRUE(h.empty());
        return;
    }
    EXPECT_EQ(err, "");
    if (!c.name) {
        EXPECT_TRUE(h.empty());
    } else {
        ASSERT_EQ(h.size(), 1u);
        EXPECT_EQ(h[0].name, c.name);
        EXPECT_EQ(h[0].value, c.value);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AppendLines,
    ::testing::Values(
        // the common cases
        line_case{"Host:intranet:8080", "Host", "intranet:8080", nullptr},
        line_case{"Host: intranet ", "Host", "intranet", nullptr},
        line_case{"X-A:   \t  ", "X-A", "", nullptr},  // an empty value is kept
        line_case{"Content-Length:", "Content-Length", "", nullptr},
        line_case{"", nullptr, nullptr, nullptr},
        line_case{"X-Colons: a:b:c", "X-Colons", "a:b:c", nullptr},
        line_case{"X-Tab:\tv\t", "X-Tab", "v", nullptr},
        line_case{"X-Obs: caf\xC3\xA9", "X-Obs", "caf\xC3\xA9", nullptr},  // obs-text stays
        // strict field lines
        line_case{"no colon here", nullptr, nullptr, "has no colon"},
        line_case{"   ", nullptr, nullptr, "obsolete line folding"},
        line_case{" folded: x", nullptr, nullptr, "obsolete line folding"},
        line_case{"\tfolded", nullptr, nullptr, "obsolete line folding"},
        line_case{"Host : x", nullptr, nullptr, "white space before colon"},
        line_case{"Host\t: x", nullptr, nullptr, "white space before colon"},
        line_case{"Ho st: x", nullptr, nullptr, "not a token"},
        line_case{": x", nullptr, nullptr, "not a token"},
        line_case{"X(y): x", nullptr, nullptr, "not a token"},
        line_case{"X-Ctl: a\x01" "b", nullptr, nullptr, "control character"},
        line_case{"X-Del: a\x7f", nullptr, nullptr, "control character"},
        line_case{"X-Vt: a\vb", nullptr, nullptr, "control character"}));

TEST(Headers, NulInValueIsRefused) {
    http::headers h;
    const std::string line("X-Nul: a\0b", 10);
    EXPECT_NE(error_of([&] { h.append_line(line); }).find("control character"), std::string::npos);
}

TEST(Headers, ErrorsNeverCarryTheValue) {
    http::headers h;
    const auto err = error_of([&] { h.append_line("Proxy-Authorization: Basic c2VjcmV0\x01"); });
    EXPECT_EQ(err.find("c2VjcmV0"), std::string::npos) << err;
    EXPECT_NE(err.find("header line 1"), std::string::npos) << err;
}

// ---- request heads -----------------------------------------------------------------------------

TEST(RequestHead, ParsesAndSplitsExtra) {
    const std::string head = "GET http://intranet/a HTTP/1.1\r\nHost: intranet\r\nAccept: */*\r\n\r\n";
    auto r = request_of(head + "BODY");
    EXPECT_EQ(r->method, "GET");
    EXPECT_EQ(r->url, "http://intranet/a");
    EXPECT_EQ(r->version, "HTTP/1.1");
    EXPECT_EQ(r->raw, head);
    EXPECT_EQ(r->headers, (http::headers{{"Host", "intranet"}, {"Accept", "*/*"}}));
    ASSERT_TRUE(r->extra);
    EXPECT_EQ(*r->extra, "BODY");
    ASSERT_TRUE(r->body);
    EXPECT_EQ(*r->body, "");
    EXPECT_EQ(r->style, 0);
}

TEST(RequestHead, NothingAfterHeadGivesEmptyExtra) {
    auto r = request_of("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(r->extra);
    EXPECT_EQ(*r->extra, "");
}

TEST(RequestHead, NewRecordIsEmpty) {
    br::request r;
    EXPECT_EQ(r.style, 0);
    EXPECT_EQ(r.categories, 0);
    EXPECT_EQ(r.excludes, 0u);
    EXPECT_EQ(r.verdict.blocked, 0u);
    EXPECT_EQ(r.verdict.filter, 23u);
    EXPECT_FALSE(r.extra);
    EXPECT_FALSE(r.body);
    br::response s;
    EXPECT_EQ(s.code, 0);
    EXPECT_EQ(s.verdict.filter, 23u);
    EXPECT_EQ(s.buffer_limit, 0u);
    EXPECT_FALSE(s.made_by_proxy);
}

TEST(RequestHead, StyleForms) {
    auto a = std::make_shared<br::request>();
    http::factory::construct_request(br::origin_style, "GET / HTTP/1.1\r\nHost: a\r\n\r\n", a);
    EXPECT_EQ(a->style, 2);
    auto b = std::make_shared<br::request>();
    http::factory::construct_request("GET / HTTP/1.1\r\nHost: a\r\n\r\n", br::proxy_style, b);
    EXPECT_EQ(b->style, 1);
    // The style is not stored when the parse fails.
    auto c = std::make_shared<br::request>();
    EXPECT_THROW(http::factory::construct_request(2, "GET  / HTTP/1.1\r\n\r\n", c), protocol_error);
    EXPECT_EQ(c->style, 0);
}

TEST(RequestHead, ReplacesEarlierExtra) {
    auto r = std::make_shared<br::request>();
    r->extra = std::make_shared<std::string>("old");
    auto old = r->extra;
    http::factory::construct_request("GET / HTTP/1.1\r\n\r\nnew", r);
    EXPECT_EQ(*r->extra, "new");
    EXPECT_EQ(*old, "old");
}

struct head_case {
    const char* text;
    const char* error;  // exact message, nullptr: accepted
};

class RequestHeadTable : public ::testing::TestWithParam<head_case> {};

TEST_P(RequestHeadTable, Case) {
    const auto& c = GetParam();
    const auto err = error_of([&] { request_of(c.text); });
    if (c.error) EXPECT_EQ(err, c.error) << c.text;
    else EXPECT_EQ(err, "") << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    RequestLine, RequestHeadTable,
    ::testing::Values(
        head_case{"GET  / HTTP/1.1\r\nHost: a\r\n\r\n", "parse_request_headers - HTTP URL is empty"},
        head_case{"GET /\r\nHost: a\r\n\r\n", "parse_request_headers - HTTP version is empty"},
        head_case{"GET / HTTP/1.1 extra\r\nHost: a\r\n\r\n", nullptr},  // a fourth word is ignored
        head_case{"GET\t/\tHTTP/1.1\r\nHost: a\r\n\r\n", nullptr},       // tabs separate like spaces
        head_case{" GET / HTTP/1.1\r\nHost: a\r\n\r\n", "parse_request_headers - HTTP method is empty"},
        head_case{"GET / HTTP/1.1\nHost: a\n\n", nullptr},  // bare LFs end lines and the head
        head_case{"GET / HTTP/1.1\nHost: a\n", "factory::construct_request - no end of header in request"},
        head_case{"GET / HTTP/1.1\r\nHost: a\r\n", "factory::construct_request - no end of header in request"},
        head_case{"\r\n\r", "factory::construct_request - no end of header in request"},
        head_case{"", "factory::construct_request - no end of header in request"}));

INSTANTIATE_TEST_SUITE_P(
    Strict, RequestHeadTable,
    ::testing::Values(
        // bare LF tolerated inside the head and at its end
        head_case{"GET / HTTP/1.1\nHost: a\nAccept: b\r\n\r\n", nullptr},
        head_case{"GET / HTTP/1.1\r\nHost: a\r\n\n", nullptr},
        head_case{"GET / HTTP/1.1\nHost: a\n\r\n", nullptr},
        head_case{"GET / HTTP/1.1\nHost: a\r\r\n", "factory::construct_request - no end of header in request"},
        // bare CR anywhere is an error
        head_case{"GET / HTTP/1.1\rHost: a\r\n\r\n", "parse_request_headers - bare CR in head"},
        head_case{"GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", "parse_request_headers - bare CR in head"},
        // obs-fold, white space before colon, non-token names, lines without colon
        head_case{"GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n",
                  "headers::append_lines - obsolete line folding is not allowed (header line 2)"},
        head_case{"GET / HTTP/1.1\r\nContent-Length : 5\r\n\r\n",
                  "headers::append_lines - white space before colon (header line 1)"},
        head_case{"GET / HTTP/1.1\r\nX@Y: 1\r\n\r\n", "headers::append_lines - header name is not a token (header line 1)"},
        head_case{"GET / HTTP/1.1\r\nnonsense\r\n\r\n", "headers::append_lines - header line has no colon (header line 1)"},
        // request line
        head_case{"G(T / HTTP/1.1\r\n\r\n", "parse_request_headers - HTTP method is not a token"},
        head_case{"GET / HTTP/1.1x\r\n\r\n", "parse_request_headers - HTTP version is not valid"},
        head_case{"GET /a b HTTP/1.1\r\n\r\n", "parse_request_headers - HTTP version is not valid"},
        head_case{"GET / http/1.1\r\n\r\n", "parse_request_headers - HTTP version is not valid"},
        // only the versions the proxy speaks
        head_case{"GET / HTTP/1.0\r\n\r\n", nullptr},
        head_case{"GET / HTTP/2.0\r\n\r\n", "parse_request_headers - HTTP version is not supported"},
        head_case{"GET / HTTP/0.9\r\n\r\n", "parse_request_headers - HTTP version is not supported"},
        head_case{"GET / HTTP/1.2\r\n\r\n", "parse_request_headers - HTTP version is not supported"},
        head_case{"GET / HTTP/3.0\r\n\r\n", "parse_request_headers - HTTP version is not supported"},
        head_case{"GET /\x01 HTTP/1.1\r\n\r\n", "parse_request_headers - request line holds a control character"},
        // framing: smuggling shapes
        head_case{"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
                  "parse_request_headers - different Content-Length values"},
        head_case{"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", nullptr},
        head_case{"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 005\r\n\r\n", nullptr},
        head_case{"POST / HTTP/1.1\r\nContent-Length: 5, 6\r\n\r\n", "parse_request_headers - different Content-Length values"},
        head_case{"POST / HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\n", nullptr},  // a list of equal values
        head_case{"POST / HTTP/1.1\r\nContent-Length: 5,5 ,5\r\n\r\n", nullptr},
        head_case{"POST / HTTP/1.1\r\nContent-Length: 5,\r\n\r\n", "parse_request_headers - Content-Length is not a number"},
        head_case{"POST / HTTP/1.1\r\nContent-Length: 5,,5\r\n\r\n", "parse_request_headers - Content-Length is not a number"},
        head_case{"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5, 6\r\n\r\n",
                  "parse_request_headers - different Content-Length values"},
        // empty framing fields: smuggling shapes once empty values were dropped
        head_case{"POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", "parse_request_headers - Content-Length is empty"},
        head_case{"POST / HTTP/1.1\r\nContent-Length:  \t\r\n\r\n", "parse_request_headers - Content-Length is empty"},
        head_case{"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length:\r\n\r\n",
                  "parse_request_headers - Content-Length is empty"},
        head_case{"POST / HTTP/1.1\r\nTransfer-Encoding:\r\nTransfer-Encoding:\r\nTransfer-Encoding:\r\n"
                  "Content-Length: 5\r\n\r\n",
                  "parse_request_headers - Content-Length and Transfer-Encoding together"},
        head_case{"POST / HTTP/1.1\r\nTransfer-Encoding:\r\n\r\n", "parse_request_headers - Transfer-Encoding is empty"},
        head_case{"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: \r\n\r\n",
                  "parse_request_headers - Transfer-Encoding is empty"},
        head_case{"GET / HTTP/1.1\r\nHost: a\r\nHost:\r\n\r\n", "parse_request_headers - more than one Host header"},
        head_case{"GET / HTTP/1.1\r\nHost:\r\n\r\n", "parse_request_headers - Host header is empty"},
        head_case{"GET / HTTP/1.1\r\nHost: \r\n\r\n", "parse_request_headers - Host header is empty"},
        head_case{"POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\n", "parse_request_headers - Content-Length is not a number"},
        head_case{"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "parse_request_headers - Content-Length is not a number"},
        head_case{"POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\n", "parse_request_headers - Content-Length is not a number"},
        head_case{"POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n",
                  "parse_request_headers - Content-Length is out of range"},
        head_case{"POST / HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n", nullptr},
        head_case{"POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
                  "parse_request_headers - Content-Length and Transfer-Encoding together"},
        head_case{"POST / HTTP/1.1\r\ntransfer-encoding: chunked\r\ncontent-length: 5\r\n\r\n",
                  "parse_request_headers - Content-Length and Transfer-Encoding together"},
        head_case{"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
                  "parse_request_headers - Transfer-Encoding in an HTTP/1.0 request"},
        head_case{"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", nullptr},
        // Host
        head_case{"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "parse_request_headers - more than one Host header"},
        head_case{"GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", "parse_request_headers - more than one Host header"},
        head_case{"GET / HTTP/1.1\r\nHost: good.example@evil.example\r\n\r\n",
                  "parse_request_headers - Host header is not a valid authority"},
        head_case{"GET / HTTP/1.1\r\nHost: a:b\r\n\r\n", "parse_request_headers - Host header is not a valid authority"},
        head_case{"GET / HTTP/1.1\r\nHost: :80\r\n\r\n", "parse_request_headers - Host header is not a valid authority"},
        head_case{"GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", "parse_request_headers - Host header is not a valid authority"},
        head_case{"GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", nullptr},
        head_case{"GET / HTTP/1.1\r\nHost: intranet:\r\n\r\n", nullptr},
        head_case{"GET / HTTP/1.1\r\n\r\n", nullptr}));  // no Host at all is the session's concern

TEST(RequestHead, EmptyValuesAreKept) {
    auto r = request_of("GET / HTTP/1.1\r\nHost: a\r\nX-Empty:   \r\nAccept:\r\n\r\n");
    EXPECT_EQ(r->headers, (http::headers{{"Host", "a"}, {"X-Empty", ""}, {"Accept", ""}}));
}

TEST(RequestHead, EqualContentLengthsBecomeOneField) {
    auto r = request_of("POST / HTTP/1.1\r\nContent-Length: 5, 5\r\nX: 1\r\ncontent-length: 005\r\n\r\n");
    EXPECT_EQ(r->headers, (http::headers{{"Content-Length", "5"}, {"X", "1"}}));
    auto single = request_of("POST / HTTP/1.1\r\nContent-Length: 07\r\n\r\n");
    EXPECT_EQ(single->headers, (http::headers{{"Content-Length", "07"}}));  // one plain value stays as sent
}

TEST(RequestHead, DuplicateNamesAreKept) {
    auto r = request_of("GET / HTTP/1.1\r\nCookie: a=1\r\nCookie: b=2\r\n\r\n");
    ASSERT_EQ(r->headers.size(), 2u);
    std::string v;
    r->headers.get("cookie", v);
    EXPECT_EQ(v, "a=1");
    r->headers.remove("COOKIE");
    EXPECT_TRUE(r->headers.empty());
}

TEST(RequestHead, LeadingEmptyLinesAreSkipped) {
    auto r = request_of("\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\nrest");
    EXPECT_EQ(r->method, "GET");
    EXPECT_EQ(r->raw, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(*r->extra, "rest");
}

// The session finds a head's end itself and hands the head alone to the *_head forms: they must make
// the same record as the forms that search the text, leading empty lines and bare LF ends included.
TEST(KnownHead, MakesTheRecordTheSearchingFormMakes) {
    const std::string requests[] = {
        "GET http://a.test/x HTTP/1.1\r\nHost: a.test\r\n\r\n",
        "\r\n\nPOST /p HTTP/1.0\nHost: b\nContent-Length: 3\n\n",
    };
    for (const auto& text : requests) {
        SCOPED_TRACE(text);
        auto searched = std::make_shared<br::request>();
        http::factory::construct_request(text, br::origin_style, searched);
        auto known = std::make_shared<br::request>();
        http::factory::construct_request_head(text, br::origin_style, known);
        EXPECT_EQ(known->method, searched->method);
        EXPECT_EQ(known->url, searched->url);
        EXPECT_EQ(known->version, searched->version);
        EXPECT_EQ(known->raw, searched->raw);
        EXPECT_EQ(known->headers, searched->headers);
        EXPECT_EQ(known->style, br::origin_style);
        ASSERT_TRUE(known->extra && known->body);
        EXPECT_TRUE(known->extra->empty() && known->body->empty());
    }
    const std::string responses[] = {
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 0\r\n\r\n",
        "\r\nHTTP/1.0 404 Not Found\nServer: x\n\n",
    };
    for (const auto& text : responses) {
        SCOPED_TRACE(text);
        const auto searched = response_of(text);
        auto known = std::make_shared<br::response>();
        http::factory::construct_response_head(text, known);
        EXPECT_EQ(known->code, searched->code);
        EXPECT_EQ(known->code_str, searched->code_str);
        EXPECT_EQ(known->version, searched->version);
        EXPECT_EQ(known->headers, searched->headers);
        ASSERT_TRUE(known->extra && known->body);
        EXPECT_TRUE(known->extra->empty() && known->body->empty());
    }
    EXPECT_EQ(error_of([] { http::factory::construct_response_head("HTTP/1.1 200 OK\r\n\r\n", nullptr); }),
              "factory::construct_response - response is null");
    EXPECT_EQ(error_of([] { http::factory::construct_request_head("GET / HTTP/1.1\r\n\r\n", 1, nullptr); }),
              "factory::construct_request - request is null");
}

TEST(RequestHead, PartlyFilledOnFailure) {
    auto r = std::make_shared<br::request>();
    EXPECT_THROW(http::factory::construct_request("GET /\r\n\r\n", r), protocol_error);
    EXPECT_EQ(r->method, "GET");
    EXPECT_EQ(r->url, "/");
    EXPECT_EQ(r->version, "");
    EXPECT_FALSE(r->extra);
}

TEST(RequestHead, NullRecords) {
    EXPECT_EQ(error_of([] { http::factory::construct_request("GET / HTTP/1.1\r\n\r\n", nullptr); }),
              "factory::construct_request - request is null");
    EXPECT_EQ(error_of([] { http::factory::construct_response("HTTP/1.1 200 OK\r\n\r\n", nullptr); }),
              "factory::construct_response - response is null");
    // Those two are plain runtime errors, not protocol errors.
    try {
        http::factory::construct_request("GET / HTTP/1.1\r\n", std::make_shared<br::request>());
        FAIL();
    } catch (const protocol_error&) {
        FAIL() << "protocol_error";
    } catch (const std::runtime_error&) {
    }
}

// ---- response heads ----------------------------------------------------------------------------

TEST(ResponseHead, Parses) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5\r\n\r\n";
    auto r = response_of(head + "hello");
    EXPECT_EQ(r->version, "HTTP/1.1");
    EXPECT_EQ(r->code, 200);
    EXPECT_EQ(r->code_str, "OK");
    EXPECT_EQ(r->raw, head);
    EXPECT_EQ(r->headers.size(), 2u);
    EXPECT_EQ(*r->extra, "hello");
    ASSERT_TRUE(r->body);
    EXPECT_EQ(*r->body, "hello");
    EXPECT_NE(r->body.get(), r->extra.get());  // two strings with the same bytes
}

struct status_case {
    const char* line;
    int code;
    const char* code_str;
    const char* error;  // exact message; "lexical_cast" for the conversion error
};

class StatusLine : public ::testing::TestWithParam<status_case> {};

TEST_P(StatusLine, Case) {
    const auto& c = GetParam();
    auto r = std::make_shared<br::response>();
    const std::string text = std::string(c.line) + "\r\nServer: x\r\n\r\n";
    if (c.error && std::string(c.error) == "lexical_cast") {
        EXPECT_THROW(http::factory::construct_response(text, r), boost::bad_lexical_cast) << c.line;
        return;
    }
    const auto err = error_of([&] { http::factory::construct_response(text, r); });
    if (c.error) {
        EXPECT_EQ(err, c.error) << c.line;
        return;
    }
    ASSERT_EQ(err, "") << c.line;
    EXPECT_EQ(r->code, c.code);
    EXPECT_EQ(r->code_str, c.code_str);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StatusLine,
    ::testing::Values(
        status_case{"HTTP/1.1 200 OK", 200, "OK", nullptr},
        status_case{"HTTP/1.1 200", 200, "NotSpecified", nullptr},
        status_case{"HTTP/1.1 200 ", 200, "NotSpecified", nullptr},
        status_case{"HTTP/1.1 200  OK", 200, " OK", nullptr},
        status_case{"HTTP/1.1 404 Not Found", 404, "Not Found", nullptr},
        status_case{"HTTP/1.0 999 Custom", 999, "Custom", nullptr},
        status_case{"  HTTP/1.1 204 No Content  ", 204, "No Content", nullptr},
        status_case{"HTTP/1.1  301 Moved", 301, "Moved", nullptr},
        status_case{"HTTP/1.1 200 OK\tfine", 200, "OK\tfine", nullptr},
        status_case{"HTTP/1.1", 0, nullptr, "parse_response_headers - cannot parse (part1) first line of HTTP response"},
        status_case{"HTTP/1.1\t200", 0, nullptr, "parse_response_headers - cannot parse (part1) first line of HTTP response"},
        status_case{"HTTP/1.1 abc OK", 0, nullptr, "lexical_cast"},
        status_case{"HTTP/1.1 2x0 OK", 0, nullptr, "lexical_cast"},
        status_case{"HTTP/1.1 99999999999 OK", 0, nullptr, "lexical_cast"},
        // three digits, 100-999
        status_case{"HTTP/1.1 -200 OK", 0, nullptr, "parse_response_headers - status code is not three digits"},
        status_case{"HTTP/1.1 +200 OK", 0, nullptr, "parse_response_headers - status code is not three digits"},
        status_case{"HTTP/1.1 99 OK", 0, nullptr, "parse_response_headers - status code is not three digits"},
        status_case{"HTTP/1.1 099 OK", 0, nullptr, "parse_response_headers - status code is not three digits"},
        status_case{"HTTP/1.1 1000 OK", 0, nullptr, "parse_response_headers - status code is not three digits"},
        status_case{"HTTP/1.1 0 OK", 0, nullptr, "parse_response_headers - status code is not three digits"},
        // hardening: version syntax and control characters
        status_case{"ICY 200 OK", 0, nullptr, "parse_response_headers - HTTP version is not valid"},
        status_case{"HTTP/1.1 200 O\x01K", 0, nullptr, "parse_response_headers - status line holds a control character"},
        status_case{"HTTP/1.1 200 OK\v", 0, nullptr, "parse_response_headers - status line holds a control character"}));

struct response_case {
    const char* fields;  // the lines after "HTTP/1.1 200 OK\r\n", through the closing empty line
    http::headers expect;
    const char* error;  // exact message, nullptr: accepted with `expect`
};

class ResponseFields : public ::testing::TestWithParam<response_case> {};

TEST_P(ResponseFields, Case) {
    const auto& c = GetParam();
    std::shared_ptr<br::response> r;
    const auto err = error_of([&] { r = response_of(std::string("HTTP/1.1 200 OK\r\n") + c.fields); });
    if (c.error) {
        EXPECT_EQ(err, c.error) << c.fields;
        return;
    }
    ASSERT_EQ(err, "") << c.fields;
    EXPECT_EQ(r->headers, c.expect) << c.fields;
}

// What a browser loads is read, not refused: a 502 page in its place would break the site.
INSTANTIATE_TEST_SUITE_P(
    BrowserLike, ResponseFields,
    ::testing::Values(
        response_case{"Server: x\r\nnonsense line\r\nDate: y\r\n\r\n", {{"Server", "x"}, {"Date", "y"}}, nullptr},
        response_case{"X@Y: 1\r\n(bad): 2\r\n: 3\r\nA: 4\r\n\r\n", {{"A", "4"}}, nullptr},
        response_case{"Content-Type : text/html\r\nX-B\t: 1\r\n\r\n", {{"Content-Type", "text/html"}, {"X-B", "1"}},
                      nullptr},
        response_case{"A: 1\r\n  folded\r\n\tagain \r\nB: 2\r\n\r\n", {{"A", "1 folded again"}, {"B", "2"}}, nullptr},
        response_case{"A:\r\n folded\r\n\r\n", {{"A", "folded"}}, nullptr},
        response_case{" lead: x\r\nA: 1\r\n\r\n", {{"A", "1"}}, nullptr},  // nothing to continue: dropped
        response_case{"bad line\r\n cont\r\nA: 1\r\n\r\n", {{"A", "1"}}, nullptr},
        response_case{"X: a\x01" "b\x7f" "c\x1b\r\n\r\n", {{"X", "a b c"}}, nullptr},
        response_case{"X: a\x7f\r\nY:\x01\r\n\r\n", {{"X", "a"}, {"Y", ""}}, nullptr},
        response_case{"X: caf\xC3\xA9\r\n\r\n", {{"X", "caf\xC3\xA9"}}, nullptr},
        response_case{"Set-Cookie: a\r\nSet-Cookie: b\r\nX-Empty:\r\n\r\n",
                      {{"Set-Cookie", "a"}, {"Set-Cookie", "b"}, {"X-Empty", ""}}, nullptr},
        // framing stays strict; Transfer-Encoding wins over Content-Length
        response_case{"Content-Length: 10\r\nTransfer-Encoding: chunked\r\nX: 1\r\n\r\n",
                      {{"Transfer-Encoding", "chunked"}, {"X", "1"}}, nullptr},
        response_case{"Transfer-Encoding: chunked\r\nContent-Length: abc\r\n\r\n", {{"Transfer-Encoding", "chunked"}},
                      nullptr},
        response_case{"Content-Length: 5, 5\r\nContent-Length: 5\r\n\r\n", {{"Content-Length", "5"}}, nullptr},
        response_case{"Content-Length : 5\r\n\r\n", {{"Content-Length", "5"}}, nullptr},
        response_case{"Content-Length: 1\r\nContent-Length: 2\r\n\r\n", {},
                      "parse_response_headers - different Content-Length values"},
        response_case{"Content-Length: abc\r\n\r\n", {}, "parse_response_headers - Content-Length is not a number"},
        response_case{"Content-Length:\r\n\r\n", {}, "parse_response_headers - Content-Length is empty"},
        response_case{"Content-Length: 5\r\n 6\r\n\r\n", {}, "parse_response_headers - Content-Length is not a number"},
        response_case{"Content-Length: 5\x01\r\n\r\n", {{"Content-Length", "5"}}, nullptr},
        response_case{"Transfer-Encoding:\r\nContent-Length: 5\r\n\r\n", {},
                      "parse_response_headers - Transfer-Encoding is empty"},
        // line ends
        response_case{"Server: x\nDate: y\r\n\r\n", {{"Server", "x"}, {"Date", "y"}}, nullptr},
        response_case{"Server: x\ry\r\n\r\n", {}, "parse_response_headers - bare CR in head"},
        response_case{"bad\rline\r\n\r\n", {}, "parse_response_headers - bare CR in head"},
        // the first empty line ends the head, with a bare LF as well
        response_case{"A: 1\r\n\n\r\nB: 2\r\n\r\n", {{"A", "1"}}, nullptr}));

TEST(ResponseHead, MissingEndOfHeadIsRefused) {
    EXPECT_EQ(error_of([] { response_of("HTTP/1.1 200 OK\nServer: x\n"); }),
              "factory::construct_response - no end of header in response");
    EXPECT_EQ(error_of([] { response_of("HTTP/1.1 200 OK\r\n"); }),
              "factory::construct_response - no end of header in response");
}

TEST(ResponseHead, EmptyLinesBeforeTheStatusLineAreSkipped) {
    // What follows a 100 Continue answer on the same connection.
    auto r = response_of("\r\n\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
    EXPECT_EQ(r->code, 200);
    EXPECT_EQ(r->raw, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n");
    EXPECT_EQ(*r->extra, "hi");
}

// The first empty line ends a head, whether its lines end with CR LF or a bare LF: what follows is
// the body, or the next message, for the proxy as for any other reader.
TEST(HeadEnd, TheFirstEmptyLineEndsTheHead) {
    struct row {
        const char* text;
        std::size_t end;  // npos: not complete yet
    } rows[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\nbody", 27},
        {"GET / HTTP/1.1\nHost: a\n\nbody", 24},
        {"GET / HTTP/1.1\nHost: a\n\r\nbody", 25},
        {"GET / HTTP/1.1\r\nHost: a\r\n\nbody", 26},
        {"GET / HTTP/1.1\r\nX: a\n\r\nContent-Length: 5\r\n\r\n", 23},
        {"\r\n\nGET / HTTP/1.1\n\n", 19},  // empty lines before the start line are no end
        {"GET / HTTP/1.1\r\nHost: a\r\n\r", std::string::npos},
        {"GET / HTTP/1.1\r\nHost: a\r\r\n", std::string::npos},  // a bare CR is no empty line
        {"GET / HTTP/1.1\r\nHost: a\r\n", std::string::npos},
        {"\r\n\r\n", std::string::npos},
        {"", std::string::npos},
    };
    for (const auto& r : rows) EXPECT_EQ(http::end_of_head(r.text), r.end) << r.text;

    auto request = request_of("GET / HTTP/1.1\nHost: a\nX: 1\n\nY: b\r\n\r\n");
    EXPECT_EQ(request->headers, (http::headers{{"Host", "a"}, {"X", "1"}}));
    EXPECT_EQ(*request->extra, "Y: b\r\n\r\n");
    auto response = response_of("HTTP/1.1 200 OK\nContent-Length: 2\n\nhi");
    EXPECT_EQ(response->code, 200);
    EXPECT_EQ(response->headers, (http::headers{{"Content-Length", "2"}}));
    EXPECT_EQ(*response->extra, "hi");
}

// Transfer-Encoding lines are one list: judged as a whole, never by the first line alone.
TEST(HeadFields, TransferEncodingLinesAreJoined) {
    auto request = request_of("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nX: 1\r\ntransfer-encoding: gzip\r\n\r\n");
    EXPECT_EQ(request->headers, (http::headers{{"Transfer-Encoding", "chunked, gzip"}, {"X", "1"}}));
    auto response = response_of("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n"
                                "Transfer-Encoding: chunked\r\n\r\n");
    EXPECT_EQ(response->headers, (http::headers{{"Transfer-Encoding", "gzip, chunked"}}));
    response = response_of("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    EXPECT_EQ(response->headers, (http::headers{{"Transfer-Encoding", "chunked"}}));
}

// The shapes a browser-like response reading accepts stay errors in a request.
TEST(RequestHead, StaysStrictWhereResponsesAreLenient) {
    const char* const lines[] = {"nonsense line", "X@Y: 1", "Content-Type : text/html", " folded", "X: a\x01" "b"};
    for (const char* line : lines) {
        const std::string req = std::string("GET / HTTP/1.1\r\nA: 1\r\n") + line + "\r\n\r\n";
        EXPECT_NE(error_of([&] { request_of(req); }), "") << line;
        const std::string resp = std::string("HTTP/1.1 200 OK\r\nA: 1\r\n") + line + "\r\n\r\n";
        EXPECT_EQ(error_of([&] { response_of(resp); }), "") << line;
    }
}

}  // namespace
