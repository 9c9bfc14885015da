// The heuristics, content and language filters: the texts they read, the order of their checks and
// the verdicts they give, over real phrase matchers, pattern engines and codecs.
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "include.core/cats/names.hpp"
#include "libs.core/adult/phrases.hpp"
#include "libs.core/content/contents.hpp"
#include "libs.core/flt/cnt_filter.hpp"
#include "libs.core/flt/engines.hpp"
#include "libs.core/flt/heu_filter.hpp"
#include "libs.core/flt/lang_filter.hpp"
#include "libs.core/i8n/codec.hpp"
#include "libs.core/pack/pack.hpp"
#include "libs.core/protocol/factory.hpp"
#include "libs.core/text_classifier/classifier.hpp"
#include "tests/unit/support/error_of.hpp"
#include "tests/unit/support/temp_dir.hpp"

using ostrany::test::error_of;

namespace {

const std::string source_dir = OSTRANY_SOURCE_DIR;

std::shared_ptr<br::request> request_of(const std::string& url, const std::string& fields = "") {
    auto r = std::make_shared<br::request>();
    http::factory::construct_request("GET " + url + " HTTP/1.1\r\n" + fields + "\r\n", br::proxy_style, r);
    return r;
}

std::shared_ptr<br::response> response_of(int code, const std::string& fields, std::string body = "") {
    auto r = std::make_shared<br::response>();
    http::factory::construct_response("HTTP/1.1 " + std::to_string(code) + " X\r\n" + fields + "\r\n", r);
    r->body = std::make_shared<std::string>(std::move(body));
    return r;
}

// A phrase matcher over one list in the phrase-list format, each element one word and its weight.
std::shared_ptr<adult::phrases::imatcher> phrases(const std::vector<std::pair<std::string, int>>& words) {
    std::string json = "[";
    for (const auto& [w, weight] : words) {
        if (json.size() > 1) json += ",";
        json += R"({"enable": true, "weight": )" + std::to_string(weight) + R"(, "words": [")" + w + R"("]})";
    }
    json += "]";
    ostrany::test::temp_dir d;
    const auto path = d.write("list.json", json);
    return adult::phrases::matcher_factory(adult::phrases::loader_factory({path}), false);
}

class canned final : public text_classifier::iclassifier {
public:
    explicit canned(text_classifier::results r) : results_(std::move(r)) {}
    text_classifier::results classify(const std::string& text) const override {
        last = text;
        return results_;
    }
    mutable std::string last;

private:
    text_classifier::results results_;
};

// The verdict's decision and texts; its elapsed time is the clock's.
void expect_block(const flt::verdict& v, std::uint32_t code, const std::string& param1, const std::string& param2) {
    EXPECT_EQ(v.action, flt::action::block);
    EXPECT_EQ(v.filter, code);
    EXPECT_EQ(v.param1, param1);
    EXPECT_EQ(v.param2, param2);
}

std::string gzip(const std::string& s) { return pack::factory::create("gzip", {UINT64_MAX, false})->pack(s); }
std::string brotli(const std::string& s) { return pack::factory::create("br", {UINT64_MAX, false})->pack(s); }

// ---- heuristics ----

TEST(HeuristicsText, UrlWords) {
    const struct {
        std::string url, words;
    } cases[] = {
        {"http://h1/a/b?x=1&y=2", " h1  a b x 1 y 2"},
        {"http://h1/", " h1  "},
        {"http://h1/a", " h1  a"},
        // Bytes a browser sends percent-encoded are replaced once decoded.
        {"http://h1/p?a-b_c+d(e)%7Bf%7D'g%22h:i%3Ej%3Ck@l!m%23n$o%5Ep", " h1  p a b c d e  f  g h i j k l m n o p"},
        {"http://h1/q?;/*==&", " h1  q       "},
        {"http://h1/a%20b/c", " h1  a b c"},
        {"https://Shop.Example:8443/x?", " Shop.Example  x"},
        {"not a url", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(flt::heu::url_words(c.url), c.words) << c.url;
}

TEST(HeuristicsText, BuildText) {
    const struct {
        std::string url, fields, text;
    } cases[] = {
        {"http://h1/a/b?x=1&y=2", "", "h1  h1  a b x 1 y 2 "},
        {"http://h1/", "", "h1  h1   "},
        {"http://h1/a", "Referer: http://r.example/p?q=s\r\n", "h1  h1  a  r.example  p q s "},
        // A Referer the parser refuses still adds its blank, and no words.
        {"http://h1/a", "Referer: junk\r\n", "h1  h1  a  "},
        // The canonical host and URL, in lower case as the words are.
        {"http://H1.Example/A", "", "h1.example  h1.example  a "},
        {"http://h1/x/../%50oker//Win", "", "h1  h1  poker win "},
    };
    for (const auto& c : cases) EXPECT_EQ(flt::heu::build_text(request_of(c.url, c.fields)), c.text) << c.url;
    EXPECT_EQ(flt::heu::build_text(nullptr), "");
    // The decoded form splits the words a decoding server reads; a URL without one gives the same text.
    EXPECT_EQ(flt::heu::build_text(request_of("http://h1/poker%2fwin;x", ""), true), "h1  h1  poker win ");
    EXPECT_EQ(flt::heu::build_text(request_of("http://h1/poker%2fwin;x", ""), false), "h1  h1  poker win;x ");
    EXPECT_EQ(flt::heu::build_text(request_of("http://h1/a/b", ""), true), "h1  h1  a b ");
}

TEST(HeuristicsText, TunnelRequestsAreJudgedByTheirConnectHostAndTheInnerHost) {
    auto r = std::make_shared<br::request>();
    http::factory::construct_request("GET /a HTTP/1.1\r\nHost: inner.example\r\n\r\n", br::origin_style, r);
    r->tunnel_host = "outer.example";
    EXPECT_EQ(flt::heu::build_text(r), "outer.example  outer.example  a  inner.example  a ");
}

flt::heu::rule heuristics_rule(int limit) {
    flt::heu::rule r;
    r.enable_heuristics = true;
    r.maximum_weight = limit;
    return r;
}

TEST(HeuristicsFilter, ScoreAtTheLimitBlocks) {
    auto engines = std::make_shared<flt::engines>();
    engines->heuristics = phrases({{"casino", 25}, {"poker", 15}});
    const struct {
        int limit;
        bool blocked;
    } cases[] = {{40, true}, {41, false}, {39, true}};
    for (const auto& c : cases) {
        const auto f = flt::heu::factory(heuristics_rule(c.limit));
        const auto v = f->check_request(engines, {}, request_of("http://x.example/casino/poker"));
        if (!c.blocked) {
            EXPECT_EQ(v.action, flt::action::none) << c.limit;
            continue;
        }
        EXPECT_EQ(v.action, flt::action::block);
        EXPECT_EQ(v.filter, 14u);
        EXPECT_EQ(v.param1, "casino,poker,");
        EXPECT_EQ(v.param2, "40 more than " + std::to_string(c.limit));
    }
}

TEST(HeuristicsFilter, TrustAndClassifyTypeDecideWhichChecksRun) {
    auto engines = std::make_shared<flt::engines>();
    engines->heuristics = phrases({{"casino", 50}});
    auto classifier = std::make_shared<canned>(text_classifier::results{{"gambling", {"casino", 0.9}}});
    engines->dynamic = classifier;
    const auto gambling = static_cast<std::int64_t>(::cats::category_to_bit("gambling"));
    ASSERT_NE(gambling, 0);

    const struct {
        bool trust;
        std::int64_t categories;
        std::int32_t classify_type;
        std::string expected;  // param1, "" for no block
    } cases[] = {
        {false, 0, 1, "casino,"},
        {true, 4, 1, ""},                  // trusted: no phrase check, and type 1 skips trusted requests
        {true, 4, 2, "dynamic_" + std::to_string(gambling)},
        {true, 4 | 256, 1, "casino,"},     // bit 8 is not trusted
        {true, 0, 0, "casino,"},           // uncategorized is never trusted
    };
    for (const auto& c : cases) {
        auto r = heuristics_rule(40);
        r.trust = {c.trust, 4 | 16};
        r.dyn.enabled = true;
        r.dyn.classify_type = c.classify_type;
        r.cats.blocked_categories = static_cast<std::uint64_t>(gambling);
        flt::scan_context ctx;
        ctx.categories = c.categories;
        const auto v = flt::heu::factory(r)->check_request(engines, ctx, request_of("http://casino.example/"));
        EXPECT_EQ(v.param1, c.expected) << c.trust << " " << c.categories << " " << c.classify_type;
    }

    // Type 0 never classifies a categorized request.
    auto r = heuristics_rule(40);
    r.enable_heuristics = false;
    r.dyn.enabled = true;
    r.dyn.classify_type = 0;
    r.cats.blocked_categories = ~0ull;
    flt::scan_context ctx;
    ctx.categories = 4;
    classifier->last.clear();
    EXPECT_EQ(flt::heu::factory(r)->check_request(engines, ctx, request_of("http://casino.example/")).action,
              flt::action::none);
    EXPECT_EQ(classifier->last, "");
}

TEST(HeuristicsFilter, DynamicBlockCarriesTheWholeMaskAndDetail) {
    auto engines = std::make_shared<flt::engines>();
    engines->dynamic = std::make_shared<canned>(
        text_classifier::results{{"advertising", {"ad words", 0.5}}, {"adult_themes_sexuality", {"s", 0.45}}});
    flt::heu::rule r;
    r.dyn.enabled = true;
    r.cats.blocked_categories = 2;  // adult_themes_sexuality only
    const auto v = flt::heu::factory(r)->check_request(engines, {}, request_of("http://x.example/"));
    expect_block(v, 14, "dynamic_6", "adult_themes_sexuality:45:s;advertising:50:ad words");
}

TEST(HeuristicsFilter, PhraseVerdictWinsAndMissingEnginesPass) {
    auto r = heuristics_rule(10);
    r.dyn.enabled = true;
    r.cats.blocked_categories = ~0ull;
    const auto f = flt::heu::factory(r);
    auto engines = std::make_shared<flt::engines>();
    EXPECT_EQ(f->check_request(engines, {}, request_of("http://casino.example/")).action, flt::action::none);
    engines->heuristics = phrases({{"casino", 50}});
    engines->dynamic = std::make_shared<canned>(text_classifier::results{{"advertising", {"x", 1.0}}});
    EXPECT_EQ(f->check_request(engines, {}, request_of("http://casino.example/")).param1, "casino,");
    flt::scan_context off;
    off.enabled.reset(14);
    EXPECT_EQ(f->check_request(engines, off, request_of("http://casino.example/")).action, flt::action::none);
    EXPECT_FALSE(flt::heu::factory({})->active());
}

// ---- content ----

const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(200, 'x');

std::shared_ptr<contents::stream_engine> shipped_contents() {
    return contents::stream_factory(source_dir + "/src.res/opt/ostrany/var/spool/files/contents.json");
}

TEST(ContentFilter, ChecksInOrderWithTheirTexts) {
    flt::cnt::rule r;
    r.max_size = 10u << 20;
    r.content_types = {"video/mp4", "application/zip"};
    r.charsets = {"utf-8"};
    r.file_names = {R"(.*\.exe)"};
    const auto f = flt::cnt::factory(r);
    auto engines = std::make_shared<flt::engines>();
    const auto req = request_of("http://files.example/get");
    const struct {
        std::string fields;
        std::uint32_t filter;
        std::string param1, param2;
    } cases[] = {
        // The size block wins over the type block.
        {"Content-Length: 10485760\r\nContent-Type: video/mp4\r\n", 20, "files.example", "10485760_ge_10485760"},
        {"Content-Length: 10485759\r\nContent-Type: video/mp4\r\n", 8, "files.example", "video/mp4"},
        {"Content-Length: 010485760\r\n", 20, "files.example", "010485760_ge_10485760"},
        {"Content-Type: Video/MP4; charset=UTF-8\r\n", 8, "files.example", "video/mp4"},
        {"Content-Type: Application/ZIP; charset=x\r\n", 8, "files.example", "application/zip"},
        {"Content-Type: text/plain; charset=\"UTF-8\"\r\n", 6, "files.example", "utf-8"},
        {"Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"Setup.EXE\"\r\n",
         10, "setup.exe", R"(.*\.exe)"},
        {"Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"setup.exe.txt\"\r\n",
         0, "", ""},
        {"Transfer-Encoding: chunked\r\nContent-Type: text/plain\r\n", 0, "", ""},
    };
    for (const auto& c : cases) {
        const auto v = f->check_response(engines, {}, req, response_of(200, c.fields));
        EXPECT_EQ(v.filter, c.filter) << c.fields;
        EXPECT_EQ(v.param1, c.param1) << c.fields;
        EXPECT_EQ(v.param2, c.param2) << c.fields;
    }
}

TEST(ContentFilter, UnreadableLengthCountsAsNoneAndTheOtherChecksRun) {
    flt::cnt::rule r;
    r.max_size = 100;
    r.content_types = {"video/mp4"};
    const auto f = flt::cnt::factory(r);
    auto resp = response_of(200, "Content-Type: video/mp4\r\n");
    for (const std::string text : {"abc", "99999999999999999999999", " "}) {
        resp->headers.set("Content-Length", text);
        const auto v = f->check_response(std::make_shared<flt::engines>(), {}, request_of("http://a.example/"), resp);
        EXPECT_EQ(v.filter, 8u) << text;
    }
    std::uint64_t n = 0;
    EXPECT_TRUE(flt::cnt::read_length(" 0100", n));
    EXPECT_EQ(n, 100u);
    EXPECT_TRUE(flt::cnt::read_length("18446744073709551615", n));
    EXPECT_FALSE(flt::cnt::read_length("18446744073709551616", n));
}

TEST(ContentFilter, EnabledBitsSwitchSingleChecks) {
    flt::cnt::rule r;
    r.max_size = 1;
    r.content_types = {"video/mp4"};
    r.charsets = {"utf-8"};
    const auto f = flt::cnt::factory(r);
    const auto resp = response_of(200, "Content-Length: 5\r\nContent-Type: video/mp4; charset=utf-8\r\n");
    flt::scan_context ctx;
    ctx.enabled.reset(20);
    EXPECT_EQ(f->check_response(std::make_shared<flt::engines>(), ctx, request_of("http://a.example/"), resp).filter, 8u);
    ctx.enabled.reset(8);
    EXPECT_EQ(f->check_response(std::make_shared<flt::engines>(), ctx, request_of("http://a.example/"), resp).filter, 6u);
}

TEST(ContentFilter, RefusedPatternFailsTheBuild) {
    flt::cnt::rule r;
    r.file_names = {R"(.*\.exe)", "(unclosed"};
    EXPECT_EQ(error_of([&] { flt::cnt::factory(r); }).rfind("contents::regex_factory - invalid pattern \"(unclosed\"", 0), 0u);
}

TEST(ContentFilter, FileTypeOfTheBodyAndOfItsUnpackedStart) {
    auto engines = std::make_shared<flt::engines>();
    engines->contents = shipped_contents();
    flt::cnt::rule r;
    r.file_contents = {"png"};
    const auto req = request_of("http://img.example/x");
    const auto plain = response_of(200, "Content-Type: application/octet-stream\r\n", png);
    const auto packed = response_of(200, "Content-Type: application/octet-stream\r\nContent-Encoding: gzip\r\n",
                                    gzip(png).substr(0, 40));  // only a prefix is held
    auto v = flt::cnt::factory(r)->check_response(engines, {}, req, plain);
    EXPECT_EQ(v.filter, 11u);
    EXPECT_EQ(v.param1, "png");
    EXPECT_NE(v.param2, "");
    EXPECT_EQ(flt::cnt::factory(r)->check_response(engines, {}, req, packed).action, flt::action::none);
    r.try_unpacking_files = true;
    v = flt::cnt::factory(r)->check_response(engines, {}, req, packed);
    EXPECT_EQ(v.filter, 11u);
    EXPECT_EQ(v.param1, "png");
    // Only gzip-coded application/ bodies are unpacked.
    const auto image = response_of(200, "Content-Type: image/x-unknown\r\nContent-Encoding: gzip\r\n", gzip(png));
    EXPECT_EQ(flt::cnt::factory(r)->check_response(engines, {}, req, image).action, flt::action::none);
    const auto charset = response_of(200, "Content-Type: application/x-thing; charset=binary\r\nContent-Encoding: gzip\r\n",
                                     gzip(png));
    EXPECT_EQ(flt::cnt::factory(r)->check_response(engines, {}, req, charset).filter, 11u);
}

TEST(ContentFilter, OnlySuccessfulResponsesOfAnActiveFilter) {
    flt::cnt::rule r;
    r.content_types = {"video/mp4"};
    const auto f = flt::cnt::factory(r);
    const auto engines = std::make_shared<flt::engines>();
    for (int code : {200, 206, 301, 404}) {
        const auto resp = response_of(code, "Content-Type: video/mp4\r\n");
        const bool ok = code < 300;
        EXPECT_EQ(f->wants_body(resp), ok) << code;
        EXPECT_EQ(f->check_response(engines, {}, request_of("http://a.example/"), resp).filter, ok ? 8u : 0u) << code;
    }
    const auto idle = flt::cnt::factory({});
    EXPECT_FALSE(idle->active());
    EXPECT_FALSE(idle->wants_body(response_of(200, "")));
}

// ---- language ----

TEST(LanguageFilter, Scannable) {
    const std::set<std::string> defaults = flt::lang::rule{}.scannable;
    const struct {
        std::string media;
        bool scannable;
    } cases[] = {
        {"text/plain", true}, {"text/html", true}, {"text/html-sandboxed", true}, {"application/json", true},
        {"application/xhtml+xml", true}, {"image/png", false}, {"", false}, {"TEXT/PLAIN", true},
    };
    for (const auto& c : cases) EXPECT_EQ(flt::lang::is_scannable(defaults, c.media), c.scannable) << c.media;
    EXPECT_TRUE(flt::lang::is_scannable({""}, "image/png"));
}

TEST(LanguageFilter, ExtractText) {
    const struct {
        std::string charset, body, text;
    } cases[] = {
        {"", "Hello WORLD", "hello world"},
        {"UTF-8", "Gr\xC3\x96\xC3\x9F" "E", "gr\xC3\x96\xC3\x9F" "e"},  // only ASCII letters fold
        {"x-utf-8-variant", "\xFF" "AB", "\xFF" "ab"},                    // taken as it is
        {"iso-8859-1", "Gr\xF6\xDF" "E", "gr\xC3\xB6\xC3\x9F" "e"},
        {"ISO-8859-1", "\xC4", "\xC3\x84"},
        {"windows-1251", "\xCF\xF0\xE8", "\xD0\x9F\xD1\x80\xD0\xB8"},
        {"utf-16le", std::string("A\0\xE9\0", 4), "a\xC3\xA9"},
        // Labels only the Encoding Standard's table knows, and one nobody knows (read as bytes).
        {"dos-874", "A\xA1", "a\xE0\xB8\x81"},
        {"x-user-defined", "AB\xF6", "ab\xF6"},
        {"replacement", "AB\xF6", "ab\xF6"},
        {"no-such-charset", "AB\xF6", "ab\xF6"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(flt::lang::extract_text(c.charset, c.body), c.text) << c.charset;
        // A body handed over gives the same text, whichever way it is made.
        EXPECT_EQ(flt::lang::extract_text_in_place(c.charset, c.body), c.text) << c.charset;
    }
}

// One byte per character charsets go through a table; it must give what the converter's own round trip
// gives, for every byte.
TEST(LanguageFilter, SingleByteCharsetsAgreeWithTheConverter) {
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    for (const std::string charset : {"iso-8859-1", "windows-1252", "windows-1251", "koi8-r", "iso-8859-7",
                                      "windows-874", "us-ascii", "ibm866", "macintosh"}) {
        const auto wide = i8n::codec_factory::create(charset)->decode(all.data(), all.size());
        std::string expected = *i8n::codec_factory::create("utf-8")->encode(wide->data(), wide->size());
        for (char& c : expected) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        EXPECT_EQ(flt::lang::extract_text(charset, all), expected) << charset;
    }
    // A charset of several bytes per character takes the round trip.
    EXPECT_EQ(flt::lang::extract_text("shift_jis", "A\x82\xa0"), "a\xE3\x81\x82");
}

flt::lang::rule language_rule(int limit) {
    flt::lang::rule r;
    r.phr.enable = true;
    r.phr.maximum_weight = limit;
    r.max_size = r.phr.maximum_size;
    return r;
}

TEST(LanguageFilter, PhraseScoreAtTheLimitBlocks) {
    auto engines = std::make_shared<flt::engines>();
    engines->weighted = phrases({{"gr\xC3\xB6\xC3\x9F" "e", 25}, {"casino", 25}});
    const std::string text = "Die Gr\xF6\xDF" "e des Casino";
    const auto req = request_of("http://a.example/");
    for (int limit : {50, 51}) {
        const auto f = flt::lang::factory(language_rule(limit));
        const auto v = f->check_response(engines, {}, req,
                                         response_of(200, "Content-Type: text/plain; charset=ISO-8859-1\r\n", text));
        if (limit == 51) {
            EXPECT_EQ(v.action, flt::action::none);
            continue;
        }
        expect_block(v, 17, "lang 50 > 50", "gr\xC3\xB6\xC3\x9F" "e,casino,");
    }
}

TEST(LanguageFilter, CodedBodiesAndTheirPrefixes) {
    auto engines = std::make_shared<flt::engines>();
    engines->weighted = phrases({{"casino", 50}});
    const auto f = flt::lang::factory(language_rule(50));
    const auto req = request_of("http://a.example/");
    std::string filler;
    for (int i = 0; i < 4000; ++i) filler += "word" + std::to_string(i) + " ";
    const std::string text = "Casino " + filler;
    const std::string packed = gzip(text);
    const struct {
        std::string name, coding, body;
        bool blocked;
    } cases[] = {
        {"gzip", "gzip", packed, true},
        {"br", "br", brotli(text), true},
        {"gzip prefix", "gzip", packed.substr(0, packed.size() / 3), true},
        {"damaged gzip", "gzip", gzip(filler + "casino").substr(0, 200) + std::string(200, '\x55'), false},
        {"word past the limit", "gzip", gzip(filler + "casino"), false},
        {"word before the limit", "gzip", gzip("casino" + filler), true},
        {"gzip twice", "gzip, x-gzip", gzip(gzip(text)), true},
        {"identity first", "identity, br", brotli(text), true},
    };
    auto r = language_rule(50);
    r.max_size = filler.size() / 2;
    const auto limited = flt::lang::factory(r);
    for (const auto& c : cases) {
        const std::string fields = "Content-Type: text/plain\r\nContent-Encoding: " + c.coding + "\r\n";
        const bool cut = c.name.starts_with("word");
        const auto v = (cut ? limited : f)->check_response(engines, {}, req, response_of(200, fields, c.body));
        EXPECT_EQ(v.action == flt::action::block, c.blocked) << c.name;
    }
}

// The text of an HTML page is what the browser shows: references decoded; a body with a coding the
// filter cannot undo is blocked.
TEST(LanguageFilter, ReadsWhatTheBrowserShows) {
    auto engines = std::make_shared<flt::engines>();
    engines->weighted = phrases({{"casino", 50}});
    const auto f = flt::lang::factory(language_rule(50));
    const auto req = request_of("http://a.example/");
    const struct {
        std::string fields, body;
        std::string param1;
    } cases[] = {
        {"Content-Type: text/html\r\n", "<p>&#x43;ASINO</p>", "lang 50 > 50"},
        {"Content-Type: text/plain\r\n", "&#99;asino", ""},  // not a page: references are text
        {"", "<html><p>&#99;asino</p>", "lang 50 > 50"},   // sniffed as a page
        {"Content-Type: text/plain\r\nContent-Encoding: compress\r\n", "casino", "unscannable_content_coding"},
    };
    for (const auto& c : cases) {
        const auto r = response_of(200, c.fields, c.body);
        EXPECT_TRUE(f->wants_body(response_of(200, c.fields))) << c.fields;
        const auto v = f->check_response(engines, {}, req, r);
        EXPECT_EQ(v.param1, c.param1) << c.fields << c.body;
        if (!c.param1.empty()) {
            EXPECT_EQ(v.filter, 17u);
        }
    }
}

TEST(LanguageFilter, DynamicTrustAndMediaTypes) {
    auto engines = std::make_shared<flt::engines>();
    engines->weighted = phrases({{"casino", 50}});
    engines->dynamic = std::make_shared<canned>(
        text_classifier::results{{"advertising", {"a", 0.9}}, {"adult_themes_sexuality", {"s", 0.9}}});
    auto r = language_rule(50);
    r.dyn.enabled = true;
    r.cats.blocked_categories = 2;
    r.trust = {true, 4};
    const auto f = flt::lang::factory(r);
    const auto req = request_of("http://a.example/");
    const auto page = response_of(200, "Content-Type: application/json\r\n", "casino");
    EXPECT_EQ(f->check_response(engines, {}, req, page).param1, "lang 50 > 50");
    flt::scan_context trusted;
    trusted.categories = 4;
    // Trusted: no phrase check, and classify type 1 leaves trusted requests alone too.
    EXPECT_EQ(f->check_response(engines, trusted, req, page).action, flt::action::none);
    r.dyn.classify_type = 2;
    expect_block(flt::lang::factory(r)->check_response(engines, trusted, req, page), 17, "dynamic_6",
                 "adult_themes_sexuality:90:s;advertising:90:a");

    const auto image = response_of(200, "Content-Type: image/png\r\n", "casino");
    EXPECT_FALSE(f->wants_body(image));
    EXPECT_EQ(f->check_response(engines, {}, req, image).action, flt::action::none);
    EXPECT_TRUE(f->wants_body(page));
    EXPECT_FALSE(f->wants_body(response_of(404, "Content-Type: text/plain\r\n")));
    EXPECT_EQ(f->check_response(engines, {}, req, response_of(200, "Content-Type: text/plain\r\n")).action,
              flt::action::none);
    EXPECT_FALSE(flt::lang::factory({})->active());
}

}  // namespace
