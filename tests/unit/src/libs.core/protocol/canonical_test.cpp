// The one canonical reading of a request: every spelling an origin reads as the same resource gives
// the same URL, and what is forwarded is what was judged.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "libs.core/protocol/canonical.hpp"
#include "libs.core/protocol/factory.hpp"
#include "libs.core/protocol/idna.hpp"
#include "libs.core/protocol/target.hpp"

namespace {

std::shared_ptr<br::request> request_of(const std::string& head, std::int32_t style = br::proxy_style) {
    auto r = std::make_shared<br::request>();
    http::factory::construct_request(head, style, r);
    return r;
}

}  // namespace

TEST(CanonicalTarget, NormalisesEscapesAndDotSegments) {
    const struct {
        std::string target, forwarded, matched;
    } cases[] = {
        {"/secret/x", "/secret/x", "/secret/x"},
        {"/%73ecret/x", "/secret/x", "/secret/x"},
        {"/%7e%2f%2Fa", "/~%2F%2Fa", "/~%2F%2Fa"},
        {"//secret/x", "//secret/x", "/secret/x"},
        {"/./secret/x", "/secret/x", "/secret/x"},
        {"/z/../secret/x", "/secret/x", "/secret/x"},
        {"/allowed/../secret", "/secret", "/secret"},
        {"/allowed/%2e%2e/secret", "/secret", "/secret"},
        {"/../../x/..", "/", "/"},
        {"/a/b/.", "/a/b/", "/a/b/"},
        {"/a//b///c?x=//y", "/a//b///c?x=//y", "/a/b/c?x=//y"},
        {"/q?%61=%62&c=%2f#frag", "/q?a=b&c=%2F", "/q?a=b&c=%2F"},
        {"/a b/%zz\xe9", "/a%20b/%25zz%E9", "/a%20b/%25zz%E9"},
        {"*", "*", "*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto forwarded = http::normalised_target(c.target);
        EXPECT_EQ(forwarded, c.forwarded);
        EXPECT_EQ(http::collapsed_target(forwarded), c.matched);
        EXPECT_EQ(http::normalised_target(forwarded), forwarded);
    }
}

TEST(CanonicalView, ProxyRequestsOfEverySpellingGiveOneUrl) {
    const struct {
        std::string line, url;
    } cases[] = {
        {"GET http://iwf.test/abuse/x", "http://iwf.test/abuse/x"},
        {"GET http://iwf.test./abuse/x", "http://iwf.test/abuse/x"},
        {"GET http://u:pw@iwf.test/abuse/x", "http://iwf.test/abuse/x"},
        {"GET HTTP://IWF.TEST.:80/abuse/x", "http://iwf.test/abuse/x"},
        {"GET http://iwf.test:0080/abuse/x", "http://iwf.test/abuse/x"},
        {"GET http://iwf.test:8080/abuse/x", "http://iwf.test:8080/abuse/x"},
        {"GET http://0x7f000001:81//a/./b", "http://127.0.0.1:81/a/b"},
        {"GET http://[0:0::1]/", "http://[::1]/"},
        {"GET http://iwf.test?q", "http://iwf.test/?q"},
        {"CONNECT ok.test:443", "https://ok.test"},
        {"CONNECT OK.test:8443", "https://ok.test:8443"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto r = request_of(c.line + " HTTP/1.1\r\nHost: h\r\n\r\n");
        const auto held = http::request_view(*r);
        const auto& view = *held;
        EXPECT_EQ(view.url, c.url);
        EXPECT_TRUE(view.inner_host.empty());
        EXPECT_TRUE(view.inner_url.empty());
    }
}

TEST(CanonicalView, TunnelsJudgeTheConnectHostAndTheInnerHostBesideIt) {
    const struct {
        std::string tunnel_host, tunnel_port, head, host, url, inner_host, inner_url;
    } cases[] = {
        {"ok.test", "443", "GET /secret/x HTTP/1.1\r\nHost: other.test\r\n\r\n", "ok.test", "https://ok.test/secret/x",
         "other.test", "https://other.test/secret/x"},
        {"ok.test", "443", "GET /a HTTP/1.1\r\nHost: OK.test.:443\r\n\r\n", "ok.test", "https://ok.test/a", "", ""},
        {"127.0.0.1", "8443", "GET /%2e/x HTTP/1.1\r\nHost: casino.test\r\n\r\n", "127.0.0.1",
         "https://127.0.0.1:8443/x", "casino.test", "https://casino.test:8443/x"},
        {"ok.test", "443", "GET /a HTTP/1.1\r\n\r\n", "ok.test", "https://ok.test/a", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        auto r = request_of(c.head, br::origin_style);
        r->tunnel_host = c.tunnel_host;
        r->tunnel_port = c.tunnel_port;
        const auto held = http::request_view(*r);
        const auto& view = *held;
        EXPECT_EQ(view.host, c.host);
        EXPECT_EQ(view.url, c.url);
        EXPECT_EQ(view.inner_host, c.inner_host);
        EXPECT_EQ(view.inner_url, c.inner_url);
    }
}

TEST(CanonicalView, IsReadAgainWhenTheRequestLineChanges) {
    auto r = request_of("GET http://a.test/x HTTP/1.1\r\nHost: a.test\r\n\r\n");
    EXPECT_EQ(http::request_view(*r)->url, "http://a.test/x");
    r->url += "?safe=strict";
    EXPECT_EQ(http::request_view(*r)->url, "http://a.test/x?safe=strict");
}

// The view is kept with the request: anything it is made of that changes must make it anew.
TEST(CanonicalView, IsReadAgainWhenWhatItIsMadeOfChanges) {
    const struct {
        const char* what;
        void (*change)(br::request&);
        std::string url;
    } cases[] = {
        {"Host", [](br::request& r) { r.headers.set("Host", "b.test"); }, "https://ok.test/x"},
        {"no Host", [](br::request& r) { r.headers.remove("Host"); }, "https://ok.test/x"},
        {"tunnel host", [](br::request& r) { r.tunnel_host = "other.test"; }, "https://other.test/x"},
        {"tunnel port", [](br::request& r) { r.tunnel_port = "8443"; }, "https://ok.test:8443/x"},
        {"target", [](br::request& r) { r.url = "/y"; }, "https://ok.test/y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = request_of("GET /x HTTP/1.1\r\nHost: a.test\r\n\r\n", br::origin_style);
        r->tunnel_host = "ok.test";
        r->tunnel_port = "443";
        const auto before = http::request_view(*r);
        EXPECT_EQ(before->inner_host, "a.test");
        c.change(*r);
        const auto after = http::request_view(*r);
        EXPECT_EQ(after->url, c.url);
        EXPECT_NE(after, before);
        // Asked again with nothing changed, the kept view answers.
        EXPECT_EQ(http::request_view(*r), after);
    }
}

TEST(HostEntries, NonAsciiNamesBecomeALabels) {
    const struct {
        std::string entry, ascii;
        bool ok;
    } cases[] = {
        {"Example.TEST", "example.test", true},
        {"caf\xc3\xa9.test", "xn--caf-dma.test", true},
        {".CAF\xc3\x89.test", ".xn--caf-dma.test", true},
        {"fa\xc3\x9f.de", "xn--fa-hia.de", true},  // non-transitional: the sharp s stays
        {"a\xe2\x80\x8d\x62.test", "", false},    // a joiner where it may not stand
        {"\xff\xfe.test", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        std::string out = "untouched";
        EXPECT_EQ(http::host_entry_to_ascii(c.entry, out), c.ok);
        EXPECT_EQ(out, c.ok ? c.ascii : std::string("untouched"));
    }
}

TEST(CanonicalHost, RefusesNamesNoNameServerAnswers) {
    std::string out;
    EXPECT_TRUE(http::canonical_host(std::string(63, 'a') + ".test", out));
    EXPECT_FALSE(http::canonical_host(std::string(64, 'a') + ".test", out));
    std::string long_name;
    while (long_name.size() < 250) long_name += "abcd.";
    long_name += "test";
    EXPECT_FALSE(http::canonical_host(long_name, out));
    EXPECT_TRUE(http::canonical_host(long_name.substr(long_name.size() - 253), out));
}

TEST(CanonicalRuleText, RulesTakeTheFormOfTheUrlTheyMatch) {
    using http::rule_syntax;
    const struct {
        std::string rule;
        rule_syntax syntax;
        bool case_sensitive;
        std::string text;
        bool dead;
    } cases[] = {
        // Unreserved escapes decoded; in an expression "." stays a literal dot.
        {"http://a\\.test/bu%7Euser", rule_syntax::regex, false, "http://a\\.test/bu~user", false},
        {"http://a\\.test/bu%7euser/.*", rule_syntax::regex, true, "http://a\\.test/bu~user/.*", false},
        {"/x%2Ey", rule_syntax::regex, false, "/x\\.y", false},
        {"/x%2Ey", rule_syntax::literal, false, "/x.y", false},
        {"/%41%62%2d%5F", rule_syntax::regex, true, "/Ab-_", false},
        {"/a\\%7Eb", rule_syntax::regex, true, "/a~b", false},
        // Other escapes keep their place with upper-case hex.
        {"/a%2fb%3a", rule_syntax::regex, true, "/a%2Fb%3A", false},
        {"||a.test/a%2fb^", rule_syntax::literal, false, "||a.test/a%2Fb^", false},
        {"/a%2F.*", rule_syntax::regex, true, "/a%2F.*", false},
        // Character classes and quoted runs: bytes stand for themselves.
        {"/[%7E]x", rule_syntax::regex, true, "/[%7E]x", false},
        {"/[]%7e]x", rule_syntax::regex, true, "/[]%7e]x", false},
        {"/[[:alpha:]%]%7E", rule_syntax::regex, true, "/[[:alpha:]%]~", false},
        {"/\\Qa%2Eb\\E%2E", rule_syntax::regex, true, "/\\Qa.b\\E\\.", false},
        {"/\\.%7E\\\\", rule_syntax::regex, true, "/\\.~\\\\", false},
        // An escape whose last digit a repetition takes cannot be rewritten: warned when it needed to be.
        {"/a%7E+", rule_syntax::regex, true, "/a%7E+", true},
        {"/a%2f?", rule_syntax::regex, true, "/a%2f?", true},
        {"/a%2f?", rule_syntax::regex, false, "/a%2f?", false},
        {"/a%2F{2}", rule_syntax::regex, true, "/a%2F{2}", false},
        // A "%" that starts no escape is never in a canonical URL ("%25").
        {"/a%zz", rule_syntax::regex, true, "/a%zz", true},
        {"/a%2z", rule_syntax::literal, false, "/a%2z", true},
        {"/a%[0-9A-F]{2}b", rule_syntax::regex, true, "/a%[0-9A-F]{2}b", false},
        {"/a%*b", rule_syntax::literal, false, "/a%*b", false},
        {"/a%", rule_syntax::literal, false, "/a%", false},
        {"/a%25b", rule_syntax::literal, false, "/a%25b", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        const auto r = http::canonical_rule_text(c.rule, c.syntax, c.case_sensitive);
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(!r.dead.empty(), c.dead) << r.dead;
        // Canonical texts are fixed points.
        if (!c.dead) EXPECT_EQ(http::canonical_rule_text(r.text, c.syntax, c.case_sensitive).text, r.text);
    }
}

TEST(CanonicalRuleText, RewrittenRulesMatchBothSpellings) {
    // Written with an escape or with the character it stands for, a rule matches the canonical URL of
    // either spelling of the request.
    for (const std::string target : {"/bu%7Euser/x", "/bu~user/x", "/bu%7euser/x"}) {
        SCOPED_TRACE(target);
        const auto url = http::canonical_url("http", "a.test", "", target);
        for (const std::string rule : {"http://a\\.test/bu%7Euser/.*", "http://a\\.test/bu%7euser/.*"})
            EXPECT_EQ(http::canonical_rule_text(rule, http::rule_syntax::regex, true).text, "http://a\\.test/bu~user/.*");
        EXPECT_EQ(url, "http://a.test/bu~user/x");
    }
    EXPECT_EQ(http::canonical_url("http", "a.test", "", "/p%2fq"), "http://a.test/p%2Fq");
    EXPECT_EQ(http::canonical_rule_text("http://a\\.test/p%2fq", http::rule_syntax::regex, true).text,
              "http://a\\.test/p%2Fq");
}

TEST(MatchingUrl, SeparatorsAsDecodingServersReadThem) {
    const struct {
        std::string target, matched;
    } cases[] = {
        {"/secret%2Fx", "http://a.test/secret/x"},
        {"/secret%2fx", "http://a.test/secret/x"},
        {"/secret\\x", "http://a.test/secret/x"},
        {"/secret%5cx", "http://a.test/secret/x"},
        {"/pub%5C..%5Csecret/x", "http://a.test/secret/x"},
        {"/pub%2F%2E%2E%2Fsecret/x", "http://a.test/secret/x"},
        {"/secret;a=b/x", "http://a.test/secret/x"},
        {"/pub/..;x=1/secret/x", "http://a.test/secret/x"},
        {"/a;b/c;d?q=%2F;e", "http://a.test/a/c?q=%2F;e"},
        {"/a%2F%2Fb", "http://a.test/a/b"},
        {"/;x", "http://a.test/"},
        // Nothing to read otherwise: no second form.
        {"/secret/x", ""},
        {"/x?a=%2F&b=%5C;c", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto url = http::canonical_url("http", "a.test", "", c.target);
        EXPECT_EQ(http::matching_url(url), c.matched);
    }
    EXPECT_EQ(http::matching_url("https://a.test"), "");
    EXPECT_EQ(http::matching_url("https://a.test:8443/x%2Fy"), "https://a.test:8443/x/y");
}

TEST(MatchingUrl, TheViewKeepsBothFormsAndForwardsTheCanonicalOne) {
    const auto r = request_of("GET http://a.test/pub%5C..%5Csecret;v=1/x HTTP/1.1\r\nHost: a.test\r\n\r\n");
    const auto view = http::request_view(*r);
    EXPECT_EQ(view->url, "http://a.test/pub%5C..%5Csecret;v=1/x");
    EXPECT_EQ(view->match_url, "http://a.test/secret/x");
    EXPECT_EQ(http::normalised_target("/pub%5C..%5Csecret;v=1/x"), "/pub%5C..%5Csecret;v=1/x");
}
