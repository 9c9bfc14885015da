// The HTML filter with real engines over small fixture files: a hiding kernel over a one-rule list, the
// weighted phrases and one dynamic category, pages given plain or gzip-coded.
#include "libs.core/flt/htm/filter.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <iostream>
#include <string>
#include <vector>

#include "include.core/cats/names.hpp"
#include "libs.core/adult/phrases.hpp"
#include "libs.core/ads/kernel.hpp"
#include "libs.core/flt/body_format.hpp"
#include "libs.core/flt/engines.hpp"
#include "libs.core/flt/htm/adapter.hpp"
#include "libs.core/i8n/codec.hpp"
#include "libs.core/pack/pack.hpp"
#include "libs.core/text_classifier/classifier.hpp"
#include "tests/unit/support/temp_dir.hpp"

namespace {

using ostrany::test::temp_dir;

const std::string hidden_page = R"(<html><head><title>Shop</title></head><body><div class="banner">ad</div><p>hello</p></body></html>)";
const std::string plain_page = "<html><head><title>Shop</title></head><body><p>hello world</p></body></html>";

std::string gzip(const std::string& text) { return pack::factory::create("gzip", {})->pack(text); }

struct Filter : ::testing::Test {
    void SetUp() override {
        dir.write("easylist", "##.banner\n");
        engines->adblock_hide = ads::hide::kernel_factory({{"t1", (dir.path() / "easylist").string()}});
        const auto weighted = dir.write("weighted.json", R"([{"enable": true, "weight": 30, "words": ["casino"]},
            {"enable": true, "weight": 20, "words": ["poker"]}, {"enable": true, "weight": 19, "words": ["dice"]}])");
        engines->weighted = adult::phrases::matcher_factory(adult::phrases::loader_factory({weighted}), false);
        // Two distinct strong rows eleven times or more: the classifier's first bump, probability 1.
        const auto defs = dir.write("gambling.dat", "__BIAS,0,-5,N\nroulette,1,0.1,S\nslots,1,0.1,S\njackpot,1,0.1,W\n");
        engines->dynamic = text_classifier::classifier_factory(
            {{"gambling", text_classifier::loader_factory({defs}, false)}}, 4, 0);
    }

    std::shared_ptr<br::request> request(const std::string& host = "shop.example") {
        auto r = std::make_shared<br::request>();
        r->style = br::proxy_style;
        r->method = "GET";
        r->url = "http://" + host + "/";
        r->headers.set("Host", host);
        return r;
    }

    static std::shared_ptr<br::response> response(const std::string& body, const std::string& type = "text/html",
                                                  std::int32_t code = 200) {
        auto r = std::make_shared<br::response>();
        r->code = code;
        if (!type.empty()) r->headers.set("Content-Type", type);
        r->headers.set("Content-Length", std::to_string(body.size()));
        r->body = std::make_shared<std::string>(body);
        return r;
    }

    flt::verdict check(const std::shared_ptr<br::response>& r, flt::scan_context context = {}) {
        return flt::htm::factory(rule)->check_response(engines, context, request(), r);
    }

    temp_dir dir;
    std::shared_ptr<flt::engines> engines = std::make_shared<flt::engines>();
    flt::htm::rule rule;
};

const std::string gambling_words = [] {
    std::string s;
    for (int i = 0; i < 5; ++i) s += "roulette slots ";
    return s + "jackpot";
}();

TEST_F(Filter, AnInactiveRuleWantsNoBodyAndChangesNothing) {
    const auto filter = flt::htm::factory(rule);
    const auto r = response(hidden_page);
    EXPECT_FALSE(filter->wants_body(r));
    EXPECT_EQ(filter->check_response(engines, {}, request(), r), flt::empty_verdict());
    EXPECT_EQ(*r->body, hidden_page);
}

TEST_F(Filter, TheChecksStepsDecideWhetherThePageIsWalked) {
    rule.ads = {"t1"};
    struct step_case {
        const char* what;
        std::string type;
        std::int32_t code;
        bool enabled;  // code 15 among the scan's enabled filters
        bool wants;
        bool rewritten;
    };
    const step_case cases[] = {
        {"html", "text/html", 200, true, true, true},
        {"charset parameter", "text/html; charset=utf-8", 200, true, true, true},
        {"capitals", "TEXT/HTML", 200, true, true, true},
        {"code 15 disabled", "text/html", 200, false, true, false},
        {"xhtml", "application/xhtml+xml", 200, true, false, false},
        {"no type: sniffed", "", 200, true, true, true},
        {"image, then html", "image/png, text/html", 200, true, true, true},
        {"html, then image", "text/html, image/png", 200, true, false, false},
        {"not modified", "text/html", 304, true, false, false},
        {"not found", "text/html", 404, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = response(hidden_page, c.type, c.code);
        flt::scan_context context;
        if (!c.enabled) context.enabled.reset(flt::filter_htm);
        EXPECT_EQ(flt::htm::factory(rule)->wants_body(r), c.wants);
        const auto v = check(r, context);
        EXPECT_EQ(v.action, c.rewritten ? flt::action::modify : flt::action::none);
        EXPECT_EQ(*r->body != hidden_page, c.rewritten);
        if (!c.rewritten) {
            EXPECT_EQ(v, flt::empty_verdict());
        }
    }
}

TEST_F(Filter, TrustAndClassifyTypeDecideWhichChecksApply) {
    // Pages that fire each check on its own; the verdict tells which check ran.
    const std::string phrases = "<p>casino poker</p>";
    const std::string dynamic = "<p>" + gambling_words + "</p>";
    rule.trust.enabled = true;
    rule.trust.trusted = 1u << 3;
    rule.cats.blocked_categories = cats::category_to_bit("gambling");
    struct trust_case {
        bool phrases_on, dynamic_on;
        std::int32_t classify_type;
        std::int64_t categories;
        bool phrase_applies, dynamic_applies;
    };
    const trust_case cases[] = {
        {true, false, 1, 0, true, false},
        {true, false, 1, 1 << 3, false, false},             // every category trusted
        {true, false, 1, (1 << 3) | (1 << 5), true, false}, // one not trusted
        {false, true, 0, 0, false, true},
        {false, true, 0, 1 << 5, false, false},             // type 0: uncategorized pages only
        {false, true, 1, 1 << 5, false, true},
        {false, true, 1, 1 << 3, false, false},             // type 1: not when trusted
        {false, true, 2, 1 << 3, false, true},              // type 2: always
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.classify_type) + " " + std::to_string(c.categories));
        rule.phr.enable = c.phrases_on;
        rule.dyn.enabled = c.dynamic_on;
        rule.dyn.classify_type = c.classify_type;
        flt::scan_context context;
        context.categories = c.categories;
        EXPECT_EQ(check(response(phrases), context).action == flt::action::block, c.phrase_applies);
        EXPECT_EQ(check(response(dynamic), context).action == flt::action::block, c.dynamic_applies);
    }
}

TEST_F(Filter, TheClassificationReportsWeightsAndCategories) {
    rule.phr.enable = true;
    rule.dyn.enabled = true;
    rule.cats.blocked_categories = cats::category_to_bit("gambling");
    struct classify_case {
        std::string page;
        std::string reason, detail;  // empty reason: not blocked
    };
    const std::string mask = std::to_string(static_cast<std::int64_t>(cats::category_to_bit("gambling")));
    const std::vector<classify_case> cases = {
        {"<p>CASINO Poker</p>", "lang 50 > 50", "casino,poker"},  // the maximum itself blocks; letters lower-cased
        {"<p>casino dice</p>", "", ""},                           // 49
        {"<p>" + gambling_words + "</p>", "dyn " + mask, "gambling:100:+roulette,+slots,+jackpot,|bumped1"},
        // Both fire: the phrases are reported.
        {"<p>casino poker " + gambling_words + "</p>", "lang 50 > 50", "casino,poker"},
        // Nothing collected: script text is skipped without scan_javascript.
        {"<script>casino poker " + gambling_words + "</script>", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        const auto r = response(c.page);
        const auto v = check(r);
        if (c.reason.empty()) {
            EXPECT_EQ(v.action, flt::action::none);
            continue;
        }
        EXPECT_EQ(v.action, flt::action::block);
        EXPECT_EQ(v.filter, flt::filter_htm);
        EXPECT_EQ(v.param1, c.reason);
        EXPECT_EQ(v.param2.substr(0, c.detail.size()), c.detail);
        EXPECT_EQ(*r->body, c.page);
    }
    // The dynamic check's categories must meet the blocked ones.
    rule.cats.blocked_categories = cats::category_to_bit("nudity_pornography");
    EXPECT_EQ(check(response("<p>" + gambling_words + "</p>")).action, flt::action::none);
}

TEST_F(Filter, ThePageTextIsJoinedWithTheDebugSeparator) {
    flt::htm::rule r;
    r.phr.enable = true;
    for (const bool debug : {false, true}) {
        r.options.debug = debug;
        flt::htm::adapter a(engines, r, "h");
        html::token t;
        for (const auto* piece : {u"A b", u"\u00C9t\u00C9"}) {
            t.clear();
            t.type = html::token::character;
            t.name = piece;
            a.on_token(t);
            t.clear();
            t.type = html::token::end_tag;
            t.name = u"p";
            a.on_token(t);
        }
        EXPECT_EQ(*a.text().joined(), debug ? "a b\r\n\xC3\x89t\xC3\x89\r\n" : "a b \xC3\x89t\xC3\x89 ");
    }
}

// Pieces are encoded as they are collected; the text is what encoding the joined pieces at once gives,
// pairs of surrogates and lone ones included.
TEST_F(Filter, ThePageTextIsTheJoinedPiecesEncodedAtOnce) {
    flt::htm::rule r;
    r.phr.enable = true;
    flt::htm::adapter a(engines, r, "h");
    const std::u16string pieces[] = {u"  Caf\u00E9\n\tau  lait ", u"\U0001F600 \u4E2D", std::u16string(u"x\xD800y"),
                                     u"   ", std::u16string(u"\xDC00")};
    std::u16string whole;
    html::token t;
    for (const auto& piece : pieces) {
        t.clear();
        t.type = html::token::character;
        t.name = piece;
        a.on_token(t);
        t.clear();
        t.type = html::token::start_tag;
        t.name = u"br";
        a.on_token(t);
        const auto collapsed = flt::htm::collapse(piece);
        if (!collapsed.empty()) whole += collapsed + u" ";
    }
    auto expected = *i8n::codec_factory::create("utf-8")->encode(whole.data(), whole.size());
    for (auto& c : expected)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    EXPECT_EQ(*a.text().joined(), expected);
    ASSERT_EQ(a.text().pieces(), 4u);
    EXPECT_EQ(a.text().piece(0), "caf\xC3\xA9 au lait");
}

TEST_F(Filter, ARewrittenPageReplacesTheBodyAndTheHeadersThatDescribedIt) {
    rule.ads = {"t1"};
    struct rewrite_case {
        const char* what;
        bool gzipped;
        bool length;  // the origin sent a Content-Length
        std::string encoding_header;
    };
    const rewrite_case cases[] = {
        {"gzip", true, true, "gzip"},
        {"gzip, spaced and in capitals", true, true, " GZIP "},
        {"chunked, no length", false, false, ""},
        {"identity", false, true, "identity"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = response(c.gzipped ? gzip(hidden_page) : hidden_page, "text/html");
        if (!c.encoding_header.empty()) r->headers.set("Content-Encoding", c.encoding_header);
        if (!c.length) r->headers.remove("Content-Length");
        for (const char* h : {"ETag", "Content-MD5", "Digest", "Repr-Digest"}) r->headers.set(h, "x");
        r->headers.set("Cache-Control", "max-age=1");
        const auto v = check(r);
        ASSERT_EQ(v.action, flt::action::modify);
        EXPECT_EQ(v.filter, flt::filter_htm);
        EXPECT_EQ(v.param1, "htm_adapted");
        EXPECT_EQ(v.param2, "none");
        EXPECT_NE(r->body->find(R"(<div style="display:none;" class="hvmangled">ad</div>)"), std::string::npos);
        EXPECT_NE(r->body->find("matched filters:"), std::string::npos);
        EXPECT_EQ(*r->headers.find("Content-Type"), "text/html; charset=utf-8");
        EXPECT_FALSE(r->headers.find("Content-Encoding"));
        if (c.length) EXPECT_EQ(*r->headers.find("Content-Length"), std::to_string(r->body->size()));
        else EXPECT_FALSE(r->headers.find("Content-Length"));
        for (const char* h : {"ETag", "Content-MD5", "Digest", "Repr-Digest"}) EXPECT_FALSE(r->headers.find(h)) << h;
        EXPECT_TRUE(r->headers.find("Cache-Control"));
    }
}

TEST_F(Filter, PagesThatAreNotRewritten) {
    rule.ads = {"t1"};
    rule.phr.enable = true;
    rule.max_size = 1024;
    const std::string long_page = hidden_page + "<p>" + std::string(100000, 'x') + " casino poker</p>";
    const std::string gz = gzip(hidden_page);
    struct kept_case {
        const char* what;
        std::string body;
        std::string encoding;
        std::int32_t code;
        bool content_range;
        flt::action action;
    };
    const std::vector<kept_case> cases = {
        {"nothing to hide", gzip(plain_page), "gzip", 200, false, flt::action::none},
        {"cut at the body limit", gzip(long_page), "gzip", 200, false, flt::action::none},
        {"bytes behind the stream", gz + "junk", "gzip", 200, false, flt::action::none},
        {"truncated gzip", gz.substr(0, gz.size() - 10), "gzip", 200, false, flt::action::none},
        {"partial content", hidden_page, "", 206, false, flt::action::none},
        {"a content range", hidden_page, "", 200, true, flt::action::none},
        {"damaged brotli", "\xff\xff\xff\xff not brotli", "br", 200, false, flt::action::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = response(c.body, "text/html", c.code);
        if (!c.encoding.empty()) r->headers.set("Content-Encoding", c.encoding);
        if (c.content_range) r->headers.set("Content-Range", "bytes 0-10/100");
        r->headers.set("ETag", "\"e\"");
        const auto before = r->headers;
        const auto v = check(r);
        EXPECT_EQ(v.action, c.action);
        EXPECT_EQ(*r->body, c.body);
        EXPECT_TRUE(r->headers == before);
    }
}

// What the browser reads is what is judged: references decoded in text and attribute values, and a
// body with a coding the filter cannot undo is blocked rather than passed unread.
TEST_F(Filter, TheTextIsJudgedAsTheBrowserReadsIt) {
    rule.phr.enable = true;
    rule.ads = {"t1"};
    const struct {
        const char* what;
        std::string body;
        std::string encoding;
        std::string param1;
    } cases[] = {
        {"decimal reference", "<p>&#99;asino &#x70;oker</p>", "", "lang 50 > 50"},
        {"named references", "<p>c&#97sino p&ocirc;ker &amp; poker</p>", "", "lang 50 > 50"},
        {"attribute values", "<img alt='&#99;asino'><a title=\"p&#111;ker\">x</a>", "", "lang 50 > 50"},
        {"script text keeps them", "<script>'&#99;asino &#x70;oker'</script>", "", ""},
        {"two gzip lines", gzip(gzip("<p>casino poker</p>")), "gzip\r\ngzip", "lang 50 > 50"},
        {"unknown coding", "<p>hello</p>", "compress", "unscannable_content_coding"},
        {"too many codings", gzip(gzip(gzip(gzip("<p>hello</p>")))), "gzip, gzip, gzip, gzip", "unscannable_content_coding"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = response(c.body);
        if (!c.encoding.empty()) {
            const auto cut = c.encoding.find("\r\n");
            r->headers.add("Content-Encoding", c.encoding.substr(0, cut));
            if (cut != std::string::npos) r->headers.add("Content-Encoding", c.encoding.substr(cut + 2));
        }
        const auto v = check(r);
        EXPECT_EQ(v.param1, c.param1);
        EXPECT_EQ(v.action, c.param1.empty() ? flt::action::none : flt::action::block);
        if (c.param1 == "unscannable_content_coding") {
            EXPECT_EQ(v.filter, flt::filter_htm);
            EXPECT_EQ(v.param2, c.encoding == "compress" ? "compress" : "gzip");
        }
    }
}

TEST_F(Filter, TextThatCannotBeRewrittenIsStillClassified) {
    rule.ads = {"t1"};
    rule.phr.enable = true;
    rule.max_size = 4096;
    const std::string phrases = "<p>casino poker</p>";
    std::string tail = "<p>";
    for (int i = 0; i < 50; ++i) tail += "more words ";
    const std::string page = phrases + hidden_page + tail + "</p>";
    const std::string gz = gzip(page);
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"decodes past the limit", gzip(page + std::string(100000, 'x'))},
        {"truncated gzip", gz.substr(0, gz.size() - 12)},
        {"a NUL before the phrases", std::string("<p>a\0b</p>", 10) + phrases},
    };
    for (const auto& [what, body] : cases) {
        SCOPED_TRACE(what);
        const auto r = response(body);
        if (body[0] != '<') r->headers.set("Content-Encoding", "gzip");
        const auto v = check(r);
        EXPECT_EQ(v.action, flt::action::block);
        EXPECT_EQ(v.param1, "lang 50 > 50");
        EXPECT_EQ(*r->body, body);
    }
}

}  // namespace

std::ptrdiff_t live_heap();
void reset_peak_heap();
std::ptrdiff_t peak_heap_rise(std::ptrdiff_t since);

namespace {

std::string repeated(const std::string& s, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += s;
    return out;
}

std::string words(std::size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += "Some ordinary words of a page, roulette and DICE. ";
    return out;
}

// The session counts a scan's working memory in the buffering budget at this many bytes per body byte:
// no kind of page may take more.
TEST_F(Filter, AScanTakesNoMoreWorkingMemoryThanTheBudgetCounts) {
    rule.ads = {"t1"};
    rule.phr.enable = true;
    rule.dyn.enabled = true;
    rule.cats.blocked_categories = cats::category_to_bit("nudity_pornography");
    struct memory_case {
        const char* what;
        std::string line;
        std::string type;
    };
    const memory_case cases[] = {
        {"tag-dense", "<p class=\"text\">Some ordinary words of a page, with <a href=\"/next\">a link</a>.</p>\n",
         "text/html"},
        {"long paragraphs", "<p>" + words(4096) + "</p>\n", "text/html"},
        {"short pieces", "<b>a</b><i>b</i> c<br>", "text/html"},
        {"rewritten", "<div class=\"banner\">ad</div>" + repeated("<p>words of a page</p>\n", 20), "text/html"},
        {"multi-byte", "<p>\xD0\xA1\xD0\xBB\xD0\xBE\xD0\xB2\xD0\xB0 \xD1\x81\xD1\x82\xD1\x80\xD0\xB0\xD0\xBD\xD0\xB8\xD1\x86\xD1\x8B</p>",
         "text/html; charset=utf-8"},
        {"windows-1252", "<p>caf\xE9 cr\xE8me br\xFB" "l\xE9" "e</p>\n", "text/html; charset=windows-1252"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string page = "<html><head><title>t</title></head><body>";
        while (page.size() < (2u << 20)) page += c.line;
        page += "</body></html>";
        const auto r = response(page, c.type);
        const auto before = live_heap();
        reset_peak_heap();
        check(r);
        const auto rise = peak_heap_rise(before);
        std::cout << c.what << ": " << static_cast<double>(rise) / page.size() << " bytes per body byte\n";
        EXPECT_LE(static_cast<std::uint64_t>(rise), flt::htm::working_memory_factor * page.size());
    }
}

}  // namespace
