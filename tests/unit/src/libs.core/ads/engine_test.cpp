#include "tests/unit/support/temp_dir.hpp"
#include "libs.core/ads/engine.hpp"
#include "libs.core/protocol/target.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "tests/unit/support/error_of.hpp"
#include "tests/unit/support/logged.hpp"
#include "tests/unit/support/unprivileged.hpp"

namespace ab = ads::block;
namespace fs = std::filesystem;

namespace {

using ostrany::test::temp_dir;

std::shared_ptr<ab::iengine> engine_of(const temp_dir& d, const std::string& lines, const std::string& id = "list") {
    // A new file each time: rewriting one file in place makes the file system flush it on close.
    static unsigned n = 0;
    return adb::urls::engine_factory({id, d.write("easylist" + std::to_string(++n), lines)});
}

ab::request req(std::string url, std::string referer = "", std::string content_type = "") {
    ab::request r;
    r.url = std::move(url);
    http::uri u;
    if (http::uri_factory::parse(r.url, u)) r.host = u.host;
    r.referer = std::move(referer);
    r.content_type = std::move(content_type);
    return r;
}

}  // namespace

TEST(UrlMatching, VerdictsOfSingleRules) {
    struct row {
        std::string rule;
        ab::request request;
        bool blocked;
    };
    auto xhr = req("http://x.com/api");
    xhr.xmlhttprequest = true;
    auto doc = req("http://frame.com/p.html", "http://page.com/");
    doc.document_hint = true;
    auto doc_first = req("http://frame.com/p.html", "http://www.frame.com/");
    doc_first.document_hint = true;
    auto crossdomain = req("http://x.com/crossdomain.xml", "http://y.com/");
    crossdomain.accept = "application/xml";
    const std::vector<row> rows = {
        {"ads.example.com/x", req("ads.example.com/x"), true},  // tested as http://ads.example.com/x
        {"*", req(""), false},
        {"*", req("http://a.com/"), true},
        {"|", req("http://a.com/"), true},
        {"||", req("http://a.com/"), true},
        {"||example.com^", req("http://example.com/"), true},
        {"||example.com^", req("https://www.sub.example.com/a"), true},
        // "^" also matches at the very end of the URL.
        {"||example.com^", req("http://example.com"), true},
        {"/ad^", req("http://a.com/ad"), true},
        {"/ad^", req("http://a.com/adx"), false},
        {"||example.com^", req("http://notexample.com/"), false},
        {"||example.com", req("http://sub.example.com/x"), true},
        {"||example.com", req("http://example.com"), true},
        {"||example.com", req("http://a.com/?u=example.com"), false},
        // A later occurrence inside the host is found although the first one fails.
        {"||ab.com", req("http://xab.com.ab.com/"), true},
        {"||example.com|", req("http://www.example.com"), true},
        {"||example.com|", req("http://a.com/example.com"), false},
        {"|http://a.com/x|", req("http://a.com/x"), true},
        {"|http://a.com/x|", req("http://a.com/xy"), false},
        {"|https:", req("https://a.com/"), true},
        {"|https:", req("http://a.com/?https:"), false},
        {"/banner.gif|", req("http://a.com/banner.gif"), true},
        {"/banner.gif|", req("http://a.com/banner.gif?x"), false},
        {"*/banner/*", req("http://A.com/BANNER/1"), true},
        {"/ads/*/img|", req("http://a.com/ads/1/2/img"), true},
        {"/ads/*/img|", req("http://a.com/ads/1/2/img/"), false},
        {"x.com$image", req("http://x.com/a.gif?v=1"), true},
        {"x.com$image", req("http://x.com/a.GIF"), false},
        {"x.com$image", req("http://x.com/a.jpeg"), false},
        {"x.com$image", req("http://x.com/a", "", "image/webp"), true},
        {"x.com$~image", req("http://x.com/a.png"), false},
        {"x.com$~image", req("http://x.com/a.js"), true},
        // Negated types: the request's type is none of them (and one of the positive ones).
        {"x.com$~image,~script", req("http://x.com/a.js"), false},
        {"x.com$~image,~script", req("http://x.com/a.png"), false},
        {"x.com$~image,~script", req("http://x.com/a.css"), true},
        {"x.com$stylesheet,~script", req("http://x.com/a.css"), true},
        {"x.com$stylesheet,~script", req("http://x.com/a.html"), false},
        {"x.com$script,~image", req("http://x.com/a.js?.gif"), true},
        {"x.com$image,script", req("http://x.com/a.css"), false},
        {"x.com$stylesheet", req("http://x.com/a.css"), true},
        {"x.com$script", req("http://x.com/a", "", "text/javascript"), true},
        {"x.com$object", req("http://x.com/m.swf"), true},
        {"x.com$xmlhttprequest", xhr, true},
        {"x.com$xmlhttprequest", req("http://x.com/api"), false},
        {"m.swf$object-subrequest", req("http://x.com/m.swf", "http://y.com/"), true},
        {"m.swf$object-subrequest", req("http://x.com/m.swf"), false},
        {"crossdomain.xml$object-subrequest", crossdomain, true},
        {"frame.com$subdocument", doc, true},
        {"frame.com$subdocument", doc_first, false},
        {"frame.com$subdocument", req("http://frame.com/p.html", "http://page.com/"), false},
        {"frame.com$~subdocument", req("http://frame.com/p.html", "http://page.com/"), true},
        {"x.com$third-party", req("http://x.com/a"), false},
        {"x.com$~third-party", req("http://x.com/a"), true},
        {"x.com$third-party", req("http://x.com/a", "http://y.com/"), true},
        {"example.com$third-party", req("http://cdn.example.com/a", "http://www.example.com/"), false},
        {"co.uk$third-party", req("http://a.co.uk/x", "http://b.co.uk/"), true},
        {"1.20$third-party", req("http://192.168.1.20/x", "http://10.0.1.20/"), true},
        {"1.20$third-party", req("http://10.0.1.20/x", "http://10.0.1.20/"), false},
        {"x.com$third-party", req("http://X.com/a", "http://x.COM/"), false},
        // A referring page without a host leaves the request first party, both ways.
        {"x.com$third-party", req("http://x.com/a", "about:blank"), false},
        {"x.com$~third-party", req("http://x.com/a", "about:blank"), true},
        {"x.com$third-party", req("http://x.com/a", "http://"), false},
        {"x.com$~third-party", req("http://x.com/a", "http://"), true},
        // Host names may hold "_", in the plain check and in expressions.
        {"||ab.com", req("http://x_y.ab.com/"), true},
        {"||ab.com^", req("http://x_y.ab.com/"), true},
        {"||ab.com/*.js", req("http://a_b.ab.com/x.js"), true},
        // Domain lists are matched against the referring page's host, on label boundaries.
        {"/ad$domain=example.com", req("http://cdn.net/ad", "http://www.example.com/"), true},
        {"/ad$domain=example.com", req("http://cdn.net/ad", "http://example.com/"), true},
        {"/ad$domain=example.com", req("http://cdn.net/ad", "http://badexample.com/"), false},
        {"/ad$domain=example.com", req("http://example.com/ad"), false},
        {"/ad$domain=example.com", req("http://example.com/ad", "http://other.org/"), false},
        {"/ad$domain=~example.com", req("http://cdn.net/ad", "http://a.example.com/"), false},
        {"/ad$domain=~example.com", req("http://cdn.net/ad", "http://badexample.com/"), true},
        {"/ad$domain=~example.com", req("http://cdn.net/ad"), true},
        {"/ad$domain=a.com|~b.a.com", req("http://cdn.net/ad", "http://c.b.a.com/"), false},
        {"/ad$domain=a.com|~b.a.com", req("http://cdn.net/ad", "http://c.a.com/"), true},
        {"/ad$domain=~", req("http://cdn.net/ad", "http://c.a.com/"), true},
        // A domain without scheme has no host; a referrer gives one.
        {"/x$domain=a.com", req("ads.example.com/x", "http://a.com/"), true},
        {"a[b^", req("http://x.com/a[b/"), true},
        // Expressions whose literal pieces are pinned to the start, the end or the domain.
        {"|http://a.com/*x^", req("http://a.com/yx/"), true},
        {"|http://a.com/*x^", req("http://b.com/http://a.com/x/"), false},
        {"*ab*ab|", req("http://x.com/ab"), false},
        {"*ab*ab|", req("http://x.com/abab"), true},
        {"||b.com^*/ad", req("http://x.com/?b.com/ad"), false},
        {"||b.com^*/ad", req("http://a.b.com/x/ad"), true},
        {"||b.com^*/ad", req("http://b.com.b.com/x/ad"), true},
    };
    temp_dir d;
    for (const auto& r : rows) {
        auto e = engine_of(d, r.rule + "\n");
        const auto res = e->match(r.request);
        EXPECT_EQ(!res.list_id.empty(), r.blocked) << r.rule << " on " << r.request.url;
    }
}

TEST(UrlMatching, ExceptionsAndReportedDetail) {
    temp_dir d;
    auto e = engine_of(d, "||ads.example.com^\n@@||ads.example.com/ok^\n", "adblock-1");
    EXPECT_EQ(e->match(req("http://ads.example.com/ok/1")), ab::result{});
    EXPECT_EQ(e->match(req("http://ads.example.com/x")), (ab::result{"adblock-1", "||ads.example.com^"}));

    const std::string long_rule = "/" + std::string(99, 'a');
    e = engine_of(d, long_rule + "\n");
    const auto res = e->match(req("http://x.com" + long_rule));
    EXPECT_EQ(res.detail, long_rule.substr(0, 64));

    // A keyed rule comes before one without keys; earlier key windows come first.
    e = engine_of(d, "/ad\n/second-window\n/first-window\n");
    EXPECT_EQ(e->match(req("http://x.com/first-window/second-window/ad")).detail, "/first-window");
    EXPECT_EQ(e->match(req("http://x.com/ad/first-window")).detail, "/first-window");
}

TEST(UrlMatching, InvalidExpressionIsMarkedOnceAndSkipped) {
    ab::filter f;
    f.text = "(";
    f.regex = std::make_shared<ab::lazy_regex>(f.text);
    ab::context c;
    c.url = "http://a.com/(";
    EXPECT_FALSE(ab::test_filter(f, c));
    EXPECT_TRUE(f.regex->compiled());
    EXPECT_EQ(f.regex->get(), nullptr);
    EXPECT_FALSE(ab::test_filter(f, c));
}

TEST(UrlBlockEngine, ListFormsGiveTheSameRules) {
    temp_dir d;
    const ab::request hit = req("http://x.com/banner-ads/1");
    for (std::string list : {std::string("[Adblock Plus 2.0]\n! c\nx.com##.ad\n/banner-ads/\n"),
                             std::string("[Adblock Plus 2.0]\r\n! c\r\nx.com##.ad\r\n/banner-ads/\r\n"),
                             std::string("! c\n/banner-ads/")}) {
        auto e = engine_of(d, list);
        EXPECT_EQ(e->match(hit).detail, "/banner-ads/");
    }
    for (std::string list : {std::string(""), std::string("[Adblock Plus 2.0]\n! only\nx.com##.ad\n#@#.b\n")}) {
        auto e = engine_of(d, list);
        EXPECT_EQ(e->match(hit), ab::result{});
        EXPECT_EQ(e->match(req("http://a.com/")), ab::result{});
    }
}

TEST(UrlBlockEngine, KeyedRulesLoadOnFirstUse) {
    temp_dir d;
    auto base = engine_of(d, "/short\n/adverts-one/\n/adverts-two/\n/shared-key-a\n/shared-key-b\n@@||good-site.example^\n");
    auto& e = dynamic_cast<const ab::engine1&>(*base);
    EXPECT_EQ(e.block_index().unkeyed_size(), 1u);
    EXPECT_EQ(e.block_index().keyed_size(), 4u);
    EXPECT_EQ(e.loaded_keyed_rules(), 0u);
    EXPECT_EQ(e.match(req("http://a.com/nothing")), ab::result{});
    EXPECT_EQ(e.loaded_keyed_rules(), 0u);
    EXPECT_EQ(e.match(req("http://a.com/adverts-one/")).detail, "/adverts-one/");
    EXPECT_EQ(e.loaded_keyed_rules(), 1u);
    EXPECT_EQ(e.match(req("http://a.com/adverts-one/")).detail, "/adverts-one/");
    EXPECT_EQ(e.loaded_keyed_rules(), 1u);
    // The exception is loaded only once a block rule matched.
    EXPECT_EQ(e.match(req("http://good-site.example/adverts-one/")), ab::result{});
    EXPECT_EQ(e.loaded_keyed_rules(), 2u);
    // Rules sharing their smallest key are all reached through it.
    EXPECT_EQ(e.match(req("http://a.com/shared-key-b")).detail, "/shared-key-b");
    EXPECT_EQ(e.match(req("http://a.com/shared-key-a")).detail, "/shared-key-a");
}

// A keyed rule's line is read again when a request first needs it; a list file that changed since the
// engine was made may hold nothing there, or no rule: the rule is skipped, with a log line and a count.
TEST(UrlBlockEngine, AKeyedRuleWhoseLineCannotBeReadAgainIsSkippedLoggedAndCounted) {
    struct row {
        const char* name;
        std::string now;  // the file's text once the engine is made
        std::string why;
    };
    const std::vector<row> rows = {
        {"the file shrank", "", "its line cannot be read"},
        {"the line changed", "/adverts-one/$no-such-option\n", "its line no longer reads as a rule"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        temp_dir d;
        const auto path = d.write("list", "/adverts-one/\n/other-rule/\n");
        auto base = adb::urls::engine_factory({"ads", path});
        auto& e = dynamic_cast<const ab::engine1&>(*base);
        d.write("list", r.now);  // in place: the engine's open file sees the new text
        ab::result got{"x", "x"};
        const auto log = ostrany::test::logged([&] { got = e.match(req("http://a.com/adverts-one/")); });
        EXPECT_EQ(got, ab::result{});
        EXPECT_EQ(e.loaded_keyed_rules(), 0u);
        EXPECT_EQ(e.unreadable_keyed_rules(), 1u);
        EXPECT_NE(log.find("[warning] ads::block - the rule at byte 0 of list 'ads' (" + path + ") is skipped: " + r.why),
                  std::string::npos)
            << log;
        // Each request that reaches the rule tries its line again.
        EXPECT_EQ(e.match(req("http://b.com/adverts-one/")), ab::result{});
        EXPECT_EQ(e.unreadable_keyed_rules(), 2u);
    }
}

TEST(UrlBlockEngine, FactoryErrors) {
    using ostrany::test::error_of;
    temp_dir d;
    const auto file = d.write("list", "/x\n");
    EXPECT_EQ(error_of([&] { adb::urls::engine_factory({"", file}); }), "adb::urls::engine_factory - id is empty");
    EXPECT_EQ(error_of([&] { adb::urls::engine_factory({"id", d.path().string()}); }),
              "adb::urls::engine_factory - db is not a file");
    EXPECT_EQ(error_of([&] { adb::urls::engine_factory({"id", (d.path() / "missing").string()}); }),
              "adb::urls::engine_factory - db is not a file");
    fs::permissions(file, fs::perms::none);
    EXPECT_EQ(ostrany::test::unprivileged(d.path(), [&] { return error_of([&] { adb::urls::engine_factory({"id", file}); }); }),
              "failed input stream " + file);
}

TEST(UrlBlockEngine, HugeUrlsAreAnsweredAndThreadsShareTheEngine) {
    temp_dir d;
    auto e = engine_of(d, "||doubleclick.net^\n/adverts/*/track^\n/pixel-tracker/\n@@/adverts/ok/*/track^\n");
    for (std::size_t size : {std::size_t{100} * 1024, std::size_t{1024} * 1024}) {
        std::string url = "http://a.com/";
        while (url.size() < size) url += "adverts/x/doubleclick.net/pixel-tracke";
        EXPECT_EQ(e->match(req(url)), ab::result{});
        EXPECT_EQ(e->match(req(url + "/adverts/y/track/")).detail, "/adverts/*/track^");
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                const bool hit = (i + t) % 2 == 0;
                const auto r = e->match(req(hit ? "http://x.com/pixel-tracker/" + std::to_string(i)
                                                : "http://x.com/adverts/ok/" + std::to_string(i) + "/track/"));
                if (r.list_id.empty() == hit) ++wrong;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(UrlMatching, ContextOfARequest) {
    auto tree = tlds::tlds();
    auto c = ab::make_context(req("HTTP://Ads.Example.COM/A.JS?x=1.gif", "https://WWW.Page.org/"), *tree);
    EXPECT_EQ(c.url, "http://ads.example.com/a.js?x=1.gif");
    EXPECT_EQ(c.host, "ads.example.com");
    EXPECT_EQ(c.referrer_host, "www.page.org");
    EXPECT_TRUE(c.third_party);
    // Extensions are tested on the path as written, before the query.
    EXPECT_FALSE(c.script);
    EXPECT_FALSE(c.image);

    c = ab::make_context(req("ads.example.com/x.css"), *tree);
    EXPECT_EQ(c.host, "");
    EXPECT_EQ(c.probe_url(), "http://ads.example.com/x.css");
    EXPECT_TRUE(c.stylesheet);
    EXPECT_FALSE(c.third_party);

    // A Referer that does not parse leaves the request first party.
    auto r = req("http://a.com/m.swf", "about:blank");
    c = ab::make_context(r, *tree);
    EXPECT_EQ(c.referrer_host, "");
    EXPECT_FALSE(c.third_party);
    EXPECT_TRUE(c.object);
    EXPECT_TRUE(c.object_subrequest);
}
