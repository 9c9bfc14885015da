// Each acl type against requests and responses as the session builds them: what holds, what does not,
// and the construction errors of acl lines.
#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include "libs.core/adv/acl.hpp"
#include "tests/unit/src/libs.core/adv/records.hpp"
#include "tests/unit/support/error_of.hpp"

using adv::test::get;
using adv::test::proxy_request;
using adv::test::response;
using adv::test::tunnel_request;
using ostrany::test::error_of;

namespace {

struct acl_case {
    std::string line;
    std::shared_ptr<br::request> request;
    std::shared_ptr<br::response> response;
    adv::context ctx;
    bool holds;
};

// The context of the second evaluation, which reads the URL as decoding servers do.
adv::context decoded() {
    adv::context c;
    c.decoded_url = true;
    return c;
}

void run(const std::vector<acl_case>& cases) {
    for (const auto& c : cases) {
        const auto acl = acls::factory::create(c.line);
        EXPECT_EQ(acl->match(c.request, c.response, c.ctx), c.holds)
            << c.line << " / " << (c.request ? c.request->method + " " + c.request->url : "no request")
            << (c.response ? " / response " + std::to_string(c.response->code) : "");
    }
}

adv::context tunnel_port(const std::string& port) {
    adv::context c;
    c.connect_port = port;
    return c;
}

TEST(Acls, PortTestsTheTargetsPortAndInsideTunnelsTheConnectPort) {
    run({
        {"acl p port -1023", proxy_request("CONNECT", "a.example:1023"), nullptr, {}, true},
        {"acl p port -1023", proxy_request("CONNECT", "a.example:1024"), nullptr, {}, false},
        {"acl p port 8000-", proxy_request("CONNECT", "a.example:8000"), nullptr, {}, true},
        {"acl p port 8000-", proxy_request("CONNECT", "a.example:65535"), nullptr, {}, true},
        {"acl p port 8000-", proxy_request("CONNECT", "a.example:7999"), nullptr, {}, false},
        {"acl p port 80--90", get("http://a.example:85/"), nullptr, {}, true},
        {"acl p port 80-90 443", get("http://a.example:91/"), nullptr, {}, false},
        {"acl p port 443", proxy_request("CONNECT", "a.example:443"), nullptr, {}, true},
        {"acl p port 443", proxy_request("CONNECT", "[2001:db8::1]:443"), nullptr, {}, true},
        {"acl p port 443", get("https://a.example/x"), nullptr, {}, true},
        {"acl p port 443", get("HTTPS://a.example/x"), nullptr, {}, true},
        {"acl p port 443", get("http://a.example/x"), nullptr, {}, false},
        {"acl p port 80", get("http://a.example/x"), nullptr, {}, true},
        {"acl p port 8080", get("http://[2001:db8::1]:8080/"), nullptr, {}, true},
        // Inside an intercepted tunnel the request's own Host port does not count.
        {"acl p port 443", tunnel_request("a.example", "a.example", "/"), nullptr, {}, false},
        {"acl p port 443", tunnel_request("a.example", "a.example:443", "/"), nullptr, {}, false},
        {"acl p port 443", tunnel_request("a.example", "a.example", "/"), nullptr, tunnel_port("443"), true},
        {"acl p port 443", tunnel_request("a.example", "a.example:443", "/"), nullptr, tunnel_port("8443"), false},
        {"acl p port 443", tunnel_request("a.example", "a.example", "/"), nullptr, tunnel_port("x"), false},
    });
}

TEST(Acls, PortOfARequestWithoutStyleIsAProtocolError) {
    auto r = get("http://a.example/");
    r->style = br::style_unset;
    const auto acl = acls::factory::create("acl p port 80");
    EXPECT_EQ(error_of([&] { acl->match(r, nullptr, {}); }),
              "http::is_proxy_request - panic request style is not set in the request object");
    // Tests that read no port do not care.
    EXPECT_TRUE(acls::factory::create("acl m method get")->match(r, nullptr, {}));
}

TEST(Acls, StatusHoldsOnlyWithAResponse) {
    const auto r = get("http://a.example/");
    run({
        {"acl s http_status 200-299", r, response(204), {}, true},
        {"acl s http_status 200-299", r, response(302), {}, false},
        {"acl s http_status 200-299", r, nullptr, {}, false},
        {"acl s http_status 404 -199", r, response(404), {}, true},
    });
}

TEST(Acls, DomainsAreNamesAndDotSuffixesOfTheLowerCasedHost) {
    run({
        {"acl d dstdomain .shop.example", get("http://SHOP.example/"), nullptr, {}, true},
        {"acl d dstdomain .shop.example", get("http://a.shop.example/"), nullptr, {}, true},
        {"acl d dstdomain .shop.example", get("http://a.shop.example:8080/"), nullptr, {}, true},
        {"acl d dstdomain .shop.example", get("http://ashop.example/"), nullptr, {}, false},
        {"acl d dstdomain .example", get("http://example/"), nullptr, {}, false},
        {"acl d dstdomain shop.example", get("http://a.shop.example/"), nullptr, {}, false},
        {"acl d dstdomain . SHOP.example", get("http://shop.example/"), nullptr, {}, true},
        {"acl d dstdomain 2001:db8::1", get("http://[2001:db8::1]:8080/"), nullptr, {}, true},
        {"acl d dstdomain a.example", proxy_request("CONNECT", "A.example:443"), nullptr, {}, true},
        // Origin-style requests without a tunnel host are judged by their Host field.
        {"acl d dstdomain .shop.example", tunnel_request("", "a.shop.example:8080", "/"), nullptr, {}, true},
        // Inside a tunnel the CONNECT host decides, whatever Host the inner request names.
        {"acl d dstdomain blocked.example", tunnel_request("blocked.example", "innocent.example", "/"), nullptr, {}, true},
        {"acl d dstdomain innocent.example", tunnel_request("blocked.example", "innocent.example", "/"), nullptr, {}, false},
    });
}

TEST(Acls, MethodsCompareWithoutCase) {
    run({
        {"acl m method get", proxy_request("GET", "http://a.example/"), nullptr, {}, true},
        {"acl m method get", proxy_request("get", "http://a.example/"), nullptr, {}, true},
        {"acl m method GET", proxy_request("Get", "http://a.example/"), nullptr, {}, true},
        {"acl m method get post", proxy_request("PUT", "http://a.example/"), nullptr, {}, false},
        {"acl m method connect", proxy_request("CONNECT", "a.example:443"), nullptr, {}, true},
    });
}

TEST(Acls, PatternsMatchTheWholeSubjectCaseSensitively) {
    const std::string big_path(1 << 20, 'a');
    const std::string big_agent(64 << 10, 'M');
    run({
        {"acl h dstdom_regex .*Shop.*", get("http://shop.example/"), nullptr, {}, false},
        {"acl h dstdom_regex .*bad\\.example", get("http://a.example/", ""), nullptr, {}, false},
        {"acl h dstdom_regex .*bad\\.example", tunnel_request("", "BAD.example", "/"), nullptr, {}, true},
        {"acl h dstdom_regex .*bad\\.example", get("http://BAD.example/"), nullptr, {}, true},
        {"acl u url_regex example", get("http://example.com/"), nullptr, {}, false},
        {"acl u url_regex .*example.*", get("http://example.com/"), nullptr, {}, true},
        {"acl u url_regex x y .*example.*", get("http://example.com/"), nullptr, {}, true},
        // The canonical URL: scheme and host fold, user information goes, the path and query keep
        // their letters and are read as the origin reads them.
        {"acl u url_regex http://bad\\.example/Path\\?Q=1", get("HTTP://BAD.Example/Path?Q=1"), nullptr, {}, true},
        {"acl u url_regex http://bad\\.example:81/.*", get("http://U@BAD.example.:81/x"), nullptr, {}, true},
        {"acl u url_regex http://bad\\.example/secret/.*", get("http://bad.example/z/..//%73ecret/x"), nullptr, {}, true},
        {"acl u url_regex .*/path", get("http://a.example/Path"), nullptr, {}, false},
        // Patterns take the canonical URL's form: unreserved escapes decoded, other hex in upper case.
        {"acl u url_regex .*/bu%7Euser/.*", get("http://a.example/bu~user/x"), nullptr, {}, true},
        {"acl u url_regex .*/bu%7Euser/.*", get("http://a.example/bu%7euser/x"), nullptr, {}, true},
        {"acl u url_regex .*/a%2Eb", get("http://a.example/axb"), nullptr, {}, false},
        {"acl u url_regex .*/p%2fq/.*", get("http://a.example/p%2fq/x"), nullptr, {}, true},
        {"acl u url_regex .*/p%2fq/.*", get("http://a.example/p%2Fq/x"), nullptr, {}, true},
        {"acl u url_regex .*/P%2fq/.*", get("http://a.example/p%2Fq/x"), nullptr, {}, false},
        {"acl u url_regex .*/secret/.*", get("http://a.example/secret%2Fx"), nullptr, {}, false},
        {"acl u url_regex .*/secret/.*", get("http://a.example/secret%2Fx"), nullptr, decoded(), true},
        {"acl d dstdomain .caf\xC3\xA9.example", get("http://www.xn--caf-dma.example/"), nullptr, {}, true},
        {"acl u url_regex https://a\\.example/x", tunnel_request("a.example", "a.example", "/x"), nullptr, {}, true},
        {"acl u url_regex https://a\\.example", proxy_request("CONNECT", "A.example:443"), nullptr, {}, true},
        {"acl u url_regex .*example.*", get("http://a.example/" + big_path), nullptr, {}, true},
        {"acl u url_regex .*b", get("http://a.example/" + big_path), nullptr, {}, false},
        {"acl r referer .*\\.example/.*", get("http://a.example/", "Referer: http://b.example/\r\n"), nullptr, {}, true},
        {"acl r referer_regex .*\\.example/.*", get("http://a.example/", "Referer: http://b.example/\r\n"), nullptr, {}, true},
        {"acl r referer .*", get("http://a.example/"), nullptr, {}, false},
        {"acl r referer_regex .*", get("http://a.example/"), nullptr, {}, false},
        {"acl b browser .*Firefox.*", get("http://a.example/", "User-Agent: Mozilla/5.0 Firefox/120\r\n"), nullptr, {}, true},
        {"acl b browser .*firefox.*", get("http://a.example/", "User-Agent: Mozilla/5.0 Firefox/120\r\n"), nullptr, {}, false},
        {"acl b browser M+", get("http://a.example/", "User-Agent: " + big_agent + "\r\n"), nullptr, {}, true},
        {"acl b browser .*evil.*", get("http://a.example/", "User-Agent: \xff\xfe" "evil\r\n"), nullptr, {}, true},
        {"acl q req_mime_type application/json", get("http://a.example/", "Content-Type: Application/JSON; charset=x\r\n"), nullptr, {}, true},
        {"acl q req_mime_type .*", get("http://a.example/"), nullptr, {}, false},
        {"acl o rep_mime_type text/html", get("http://a.example/"), response(200, "Content-Type: Text/HTML; charset=utf-8\r\n"), {}, true},
        {"acl o rep_mime_type text/html", get("http://a.example/"), response(200, "Content-Type: text/plain\r\n"), {}, false},
        {"acl o rep_mime_type text/html", get("http://a.example/"), nullptr, {}, false},
        {"acl o rep_mime_type .*", get("http://a.example/"), response(200), {}, false},
    });
}

TEST(Acls, RepeatedValuesAreKeptOnce) {
    const auto acl = acls::factory::create("acl p port 80 80 1-2 1-2 3");
    const auto& n = dynamic_cast<const adv::numeric_acl&>(*acl);
    EXPECT_EQ(n.values, (std::set<std::uint32_t>{80, 3}));
    EXPECT_EQ(n.ranges.size(), 1u);
    const auto m = acls::factory::create("acl m method GET get Get");
    EXPECT_EQ(dynamic_cast<const adv::method&>(*m).methods.size(), 1u);
}

TEST(Acls, NumericTokens) {
    struct token_case {
        std::string token;
        std::set<std::uint32_t> values;
        std::set<adv::numeric_acl::range> ranges;
        std::string error;  // "lexical" for the number conversion's error
    };
    const std::vector<token_case> cases = {
        {"80", {80}, {}, ""},
        {"+80", {80}, {}, ""},
        {"0080", {80}, {}, ""},
        {"4294967295", {4294967295u}, {}, ""},
        {"-1", {}, {{0, 1}}, ""},
        {"-1023", {}, {{0, 1023}}, ""},
        {"--1", {}, {{0, 4294967295u}}, ""},
        {"8000-", {}, {{8000, 4294967295u}}, ""},
        {"80-90", {}, {{80, 90}}, ""},
        {"80---90", {}, {{80, 90}}, ""},
        {"90-80", {}, {{90, 80}}, ""},
        {"80-90-100", {}, {}, "acls::numeric_acl_factory::create - cannot parse acl value:80-90-100"},
        {"4294967296", {}, {}, "lexical"},
        {"abc", {}, {}, "lexical"},
        {"-", {}, {}, "lexical"},
        {"8o-90", {}, {}, "lexical"},
        {"0x10", {}, {}, "lexical"},
        {"80-", {}, {{80, 4294967295u}}, ""},
        {"80--", {}, {}, "lexical"},
    };
    for (const auto& c : cases) {
        std::set<std::uint32_t> values;
        std::set<adv::numeric_acl::range> ranges;
        std::string error;
        try {
            acls::numeric_acl_factory::create(c.token, values, ranges);
        } catch (const boost::bad_lexical_cast&) {
            error = "lexical";
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error) << c.token;
        if (c.error.empty()) {
            EXPECT_EQ(values, c.values) << c.token;
            EXPECT_EQ(ranges, c.ranges) << c.token;
        }
    }
}

TEST(Acls, AReversedRangeNeverHolds) {
    const auto acl = acls::factory::create("acl s http_status 299-200");
    EXPECT_FALSE(acl->match(get("http://a.example/"), response(250), {}));
}

TEST(Acls, LineErrors) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"acl a src", "acls::factory::create - cannot parse incomplete acl line:acl a src"},
        {"aclx y src 10.0.0.1", "acls::factory::create - first element of acl line must be 'acl':aclx y src 10.0.0.1"},
        {"acl a SRC 10.0.0.1", "acls::factory::create - unknown type of acl in line:acl a SRC 10.0.0.1"},
        {"acl a all x", "acls::factory::create - unknown type of acl in line:acl a all x"},
        {"acl a\tsrc 10.0.0.1 x", "acls::factory::create - unknown type of acl in line:acl a\tsrc 10.0.0.1 x"},
        {"acl p port 80-90-100", "acls::numeric_acl_factory::create - cannot parse acl value:80-90-100"},
    };
    for (const auto& [line, text] : cases) EXPECT_EQ(error_of([&] { acls::factory::create(line); }), text) << line;
    EXPECT_THROW(acls::factory::create("acl p port abc"), boost::bad_lexical_cast);
}

TEST(Acls, PatternsTheLibraryRefusesNameTheToken) {
    for (const std::string token : {"(a)\\1", "a(?=b)", "(", "a{2000}"}) {
        for (const std::string type : {"url_regex", "dstdom_regex", "referer", "browser", "req_mime_type", "rep_mime_type"}) {
            const auto error = error_of([&] { acls::factory::create("acl x " + type + " ok " + token); });
            const std::string prefix = "acls::factory::create - invalid regular expression \"" + token + "\": ";
            EXPECT_EQ(error.substr(0, prefix.size()), prefix) << type << " " << token;
            EXPECT_GT(error.size(), prefix.size()) << "the library's reason follows: " << error;
        }
    }
}

TEST(Acls, ManyPatternsAnswerAsTheWalkDoes) {
    // Twenty patterns combine into one pass; it must agree with trying them one by one.
    std::string line = "acl u url_regex";
    for (int i = 0; i < 20; ++i) line += " .*/p" + std::to_string(i) + "(/.*)?";
    const auto acl = acls::factory::create(line);
    const auto& set = dynamic_cast<const adv::pattern_acl&>(*acl).patterns;
    for (int i = 0; i < 40; ++i) {
        const std::string url = "http://a.example/p" + std::to_string(i) + (i % 3 ? "/x" : "");
        EXPECT_EQ(set.match(url), set.match_each(url)) << url;
        EXPECT_EQ(set.match(url), i < 20) << url;
    }
}

}  // namespace
