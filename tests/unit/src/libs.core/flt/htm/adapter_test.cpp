// The page adapter under the real parser, with hiding kernels over small list files and an adaptation
// engine over a folder of user files: pages are compared byte for byte.
#include "libs.core/flt/htm/adapter.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "libs.core/ads/adapt.hpp"
#include "libs.core/ads/kernel.hpp"
#include "libs.core/flt/engines.hpp"
#include "libs.core/i8n/codec.hpp"
#include "tests/unit/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ostrany::test::temp_dir;

const std::string trailer_head =
    "\r\n<!--\r\n\r\nThis HTML was scanned by HTML filtering module, matched filters:\r\n\r\n";
const std::string trailer_end = "\r\n-->\r\n";

std::string trailer(const std::vector<std::string>& lines) {
    std::string out = trailer_head;
    for (const auto& l : lines) out += "\t" + l + "\r\n";
    return out + trailer_end;
}

struct page {
    bool modified = false;
    std::string body;
    std::string encoding;
};

class Adapter : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directory(dir_.path() / "adapt"); }

    // An ad-block (or privacy) hiding kernel over one list file.
    void list(const std::string& id, const std::string& text, bool privacy = false) {
        fs::create_directories(dir_.path() / "lists" / id);
        const auto path = dir_.write("lists/" + id + "/easylist", text);
        (privacy ? engines_->privacy_hide : engines_->adblock_hide) = ads::hide::kernel_factory({{id, path}});
        (privacy ? rule_.privacy : rule_.ads).insert(id);
    }

    // A user file for `host`; the adaptation engine is built at the first page.
    void user_file(const std::string& name, const std::string& host, const std::string& body) {
        dir_.write("adapt/" + name, "// ==UserScript==\n// @match https://" + host + "/*\n// ==/UserScript==" + body);
    }

    std::shared_ptr<flt::htm::adapter> make(const std::string& host) {
        if (!engines_->adapt && (rule_.adapt.adapt_css || rule_.adapt.adapt_js))
            engines_->adapt = adb::adapt::engine_factory((dir_.path() / "adapt").string());
        return std::make_shared<flt::htm::adapter>(engines_, rule_, host);
    }

    page run(const std::shared_ptr<flt::htm::adapter>& a, const std::string& body, const std::string& charset = "") {
        page p;
        std::shared_ptr<std::string> out;
        p.modified = html::parser_factory::create(a)->parse("text/html", charset,
                                                            std::make_shared<const std::string>(body), p.encoding, out);
        p.body = *out;
        return p;
    }

    page run(const std::string& body, const std::string& host = "www.example.com", const std::string& charset = "") {
        return run(make(host), body, charset);
    }

    // The pieces of text the adapter collects from `body`, as UTF-8.
    std::vector<std::string> texts(const std::string& body) {
        rule_.phr.enable = true;
        const auto a = make("www.example.com");
        run(a, body);
        std::vector<std::string> out;
        for (std::size_t i = 0; i < a->text().pieces(); ++i) out.emplace_back(a->text().piece(i));
        return out;
    }

    std::uint64_t queries() const {
        std::uint64_t n = 0;
        engines_->adblock_hide->queries(n);
        return n;
    }

    temp_dir dir_;
    std::shared_ptr<flt::engines> engines_ = std::make_shared<flt::engines>();
    flt::htm::rule rule_;
};

TEST_F(Adapter, TheWorkedElementIsHiddenAndListedInTheTrailer) {
    list("t1", "! ads\n##.banner\n");
    const std::string before = "<!DOCTYPE html><html><head><title>t</title></head><body>";
    const std::string after = "x</div></body></html>";
    const auto p = run(before + R"(<div class="Banner ad" data-x=1 style="color:red">)" + after, "any.host.example");
    EXPECT_TRUE(p.modified);
    EXPECT_EQ(p.encoding, "utf-8");
    EXPECT_EQ(p.body, before + R"(<div data-x="1" style="display:none;" class="hvmangled">)" + after +
                          trailer({"t1:t1:##.banner"}));
}

TEST_F(Adapter, TheMangleOptionsDecideWhatIsReplaced) {
    list("t1", "##.banner\n");
    const std::string element = R"(<div id="Top" class="Banner ad" data-x=1 style="color:red" title='t'>)";
    const struct {
        bool mangle_id, mangle_class;
        const char* written;
    } cases[] = {
        {true, true, R"(<div data-x="1" title="t" style="display:none;" id="hvmangled" class="hvmangled">)"},
        {true, false, R"(<div class="Banner ad" data-x="1" title="t" style="display:none;" id="hvmangled">)"},
        {false, true, R"(<div id="Top" data-x="1" title="t" style="display:none;" class="hvmangled">)"},
        {false, false, R"(<div id="Top" class="Banner ad" data-x="1" title="t" style="display:none;">)"},
    };
    for (const auto& c : cases) {
        rule_.options.mangle_id = c.mangle_id;
        rule_.options.mangle_class = c.mangle_class;
        const auto p = run("<p>" + element + "x</div>");
        EXPECT_EQ(p.body, "<p>" + std::string(c.written) + "x</div>" + trailer({"t1:t1:##.banner"}))
            << c.mangle_id << c.mangle_class;
    }
    // Without an id, mangle_id adds none; every style attribute goes.
    rule_.options.mangle_id = true;
    rule_.options.mangle_class = false;
    EXPECT_EQ(run(R"(<span class=banner style=a style=b>)").body,
              R"(<span class="banner" style="display:none;">)" + trailer({"t1:t1:##.banner"}));
    // Repeated ids and classes are joined; one replacement stands for them all.
    rule_.options.mangle_class = true;
    EXPECT_EQ(run(R"(<div class="x" id="a" class="banner" id="b">)").body,
              R"(<div style="display:none;" id="hvmangled" class="hvmangled">)" + trailer({"t1:t1:##.banner"}));
}

TEST_F(Adapter, OnlyDivAndSpanAreLookedUpUnlessMangleAllIsSet) {
    list("t1", "##.banner\n###top\n");
    const std::string page_text = R"(<p class="banner">a</p><div>b</div><span title="x">c</span><img id=top>)";
    EXPECT_FALSE(run(page_text).modified);
    EXPECT_EQ(queries(), 0u);  // a div or span without id and class is never asked about

    rule_.options.mangle_all = true;
    const auto p = run(page_text);
    EXPECT_EQ(p.body, R"(<p style="display:none;" class="hvmangled">a</p><div>b</div><span title="x">c</span>)"
                      R"(<img style="display:none;" id="hvmangled">)" +
                          trailer({"t1:t1:##.banner", "t1:t1:###top"}));
}

TEST_F(Adapter, AnExceptionOfTheListKeepsTheElement) {
    list("t1", "##.banner\n#@#.banner\n##.other\n");
    const std::string body = R"(<div class="banner">a</div><div class="Other">b</div>)";
    EXPECT_EQ(run(body).body,
              R"(<div class="banner">a</div><div style="display:none;" class="hvmangled">b</div>)" +
                  trailer({"t1:t1:##.other"}));
    const std::string kept = R"(<div class="banner">only the exception</div>)";
    const auto p = run(kept);
    EXPECT_FALSE(p.modified);
    EXPECT_EQ(p.body, kept);
}

TEST_F(Adapter, TwoHiddenElementsGiveTwoLines) {
    list("t1", "example.org##.banner\n##.banner\n");
    const auto p = run(R"(<div class=banner>1</div><span class="x banner">2</span>)", "www.example.net");
    EXPECT_EQ(p.body, R"(<div style="display:none;" class="hvmangled">1</div>)"
                      R"(<span style="display:none;" class="hvmangled">2</span>)" +
                          trailer({"t1:t1:##.banner", "t1:t1:##.banner"}));
}

TEST_F(Adapter, ThePrivacyListsAnswerWhenTheAdBlockListsDoNot) {
    list("ads1", "##.ad\n");
    list("priv1", "##.pixel\n##.ad\n", true);
    const auto p = run(R"(<div class="pixel ad">a</div><div class="pixel">b</div>)");
    EXPECT_EQ(p.body, R"(<div style="display:none;" class="hvmangled">a</div>)"
                      R"(<div style="display:none;" class="hvmangled">b</div>)" +
                          trailer({"ads1:ads1:##.ad", "priv1:priv1:##.pixel"}));
}

TEST_F(Adapter, TrailerTextsCannotCloseTheComment) {
    // An excluded domain keeps the rule for every other host, and puts "-->" into its line.
    list("t--1>", "~a-->b.example##.banner\n~\xC3\xBC.example##.ad\n");
    const auto p = run(R"(<div class=banner>a</div><div class=ad>b</div>)");
    const std::string body = R"(<div style="display:none;" class="hvmangled">a</div>)"
                             R"(<div style="display:none;" class="hvmangled">b</div>)";
    EXPECT_EQ(p.body, body + trailer({"t- -1&gt;:t- -1&gt;:~a- -&gt;b.example##.banner",
                                      "t- -1&gt;:t- -1&gt;:~\xC3\xBC.example##.ad"}));
    EXPECT_EQ(p.body.find("-->"), p.body.size() - trailer_end.size() + 2);
    // In a windows-1252 page the rule's "ü" is written in the page's encoding.
    const auto w = run(std::string(R"(<div class=ad>caf)") + "\xE9</div>", "www.example.com", "windows-1252");
    EXPECT_EQ(w.encoding, "windows-1252");
    EXPECT_EQ(w.body, std::string(R"(<div style="display:none;" class="hvmangled">caf)") + "\xE9</div>" +
                          trailer({"t- -1&gt;:t- -1&gt;:~\xFC.example##.ad"}));
}

// Pieces are kept as the checks read them, ASCII letters lower-cased.
TEST_F(Adapter, PageTextPieces) {
    const struct {
        const char* what;
        std::string body;
        std::vector<std::string> texts;
        bool parse_links = false, scan_javascript = false, scan_css = false;
    } cases[] = {
        {"collapsed text", "<p>  hello \n\t world \f</p><p> \r\n </p>", {"hello world"}},
        {"input text", R"(<input type="text" value="   a    b  ">)", {"a b"}},
        {"hidden input, value first", R"(<input value="secret" type="hidden">)", {}},
        {"hidden input, value last", R"(<input type=hidden value="secret">)", {}},
        {"input without value", R"(<input type=text title="ignored">)", {}},
        {"meta keywords", R"(<meta name="keywords" content="k1, k2">)", {"k1, k2"}},
        {"meta content first", R"(<meta content="k1, k2" name="keywords">)", {}},
        {"meta Description", R"(<meta name="Description" content="d">)", {}},
        {"meta description", R"(<meta name="description" content=" the  page ">)", {"the page"}},
        {"meta other attributes", R"(<meta name="description" title="t" content="d" alt="a">)", {"d"}},
        {"attributes", R"(<img alt=" A  pic " src=x title=T><button value=go data-context-item-title="V  W">)",
         {"a pic", "t", "go", "v w"}},
        {"empty attributes", R"(<img alt="  " title="">)", {}},
        {"links kept out", R"(<a href="/some_path/page.html?q=1&x=a-b">)", {}},
        {"links split", R"(<a href="/some_path/page.html?q=1&x=a-b">)", {"some path page html q 1 x a b"}, true},
        {"script skipped", "<script>var a = 1;</script><noscript>no</noscript>", {}},
        {"script scanned", "<script>var  a = 1;</script><noscript>no</noscript>", {"var a = 1;", "no"}, false, true},
        {"style skipped", "<style>p { }</style>", {}},
        {"style scanned", "<style>p { }</style>", {"p { }"}, false, false, true},
        {"style scanned, script not", "<style>p</style><script>s</script>", {"p"}, false, false, true},
        // A skipped script or style is not laid out: the text on both sides of it joins.
        {"text after the end tags", "<script>s</script>after<style>p</style>more", {"aftermore"}},
        {"character references", "<p>&lt;b&gt; &amp; x &#99;asino</p>", {"<b> & x casino"}},
        // Only ASCII letters are lower-cased; a run with a unit past ASCII after an ASCII start.
        {"non-ASCII text", "<p>  Gr&#252;&#223;e  AUS \n Wien </p>", {"gr\u00fc\u00dfe aus wien"}},
        {"non-ASCII among ASCII runs", "<p>A  b</p><p> ab  &#220;BER </p><p>C</p>", {"a b", "ab \u00dcber", "c"}},
        {"references in attribute values", "<img alt='&#99;asino &ampx'>", {"casino &ampx"}},
        {"title and head text", "<html><head><title> The  title </title></head><body>b</body>", {"the title", "b"}},
    };
    for (const auto& c : cases) {
        rule_.options.parse_links = c.parse_links;
        rule_.options.scan_javascript = c.scan_javascript;
        rule_.options.scan_css = c.scan_css;
        EXPECT_EQ(texts(c.body), c.texts) << c.what;
    }
}

// The text is laid out as a browser lays the page out: markup and invisible marks inside a word leave
// it whole, while blocks, line breaks, cells, list items and attribute values stand apart, an
// attribute's text after the run of text it came in.
TEST_F(Adapter, PageTextFollowsTheLayout) {
    const struct {
        std::string body;
        std::string joined;
        bool scan_javascript = false;
    } cases[] = {
        {"<b>cas</b>ino", "casino "},
        {"ca<span>sino</span>", "casino "},
        {"c<!-- -->asino", "casino "},
        {"ca<wbr>sino", "casino "},
        {"c&shy;asino", "casino "},
        {"c&#8203;asino", "casino "},
        {"c\xC2\xAD" "a\xE2\x80\x8B" "s\xE2\x80\x8C" "i\xE2\x80\x8D" "n\xE2\x81\xA0" "o &#x2060; x", "casino x "},
        {"<p>cas</p><p>ino</p>", "cas ino "},
        {"<div>cas</div>ino", "cas ino "},
        {"cas<br>ino", "cas ino "},
        {"<table><tr><td>cas<td>ino</table>", "cas ino "},
        {"<ul><li>cas<li>ino</ul>", "cas ino "},
        {"<H1>cas</H1>ino", "cas ino "},
        {"<b>big</b> casino", "big casino "},
        {"big <b> </b> <i>Casino</i>\n", "big casino "},
        {"<p> caf&#233; </p> \n <p> <b>au</b> <i>lait</i> </p>", "caf\xC3\xA9 au lait "},
        // An attribute's text inside a word waits until the word is whole.
        {"ca<img alt=x>sino", "casino x "},
        {"c<abbr title='T'>as</abbr>ino and<img alt=y> more<p>next", "casino and more t y next "},
        {"ca<img src=y alt=''>sino", "casino "},
        {"<span title=T>cas</span>ino", "t casino "},
        {"cas<script>x</script>ino", "casino "},
        {"cas<script>x</script>ino", "cas x ino ", true},
        {"<title>cas</title>ino", "cas ino "},
    };
    rule_.phr.enable = true;
    for (const auto& c : cases) {
        rule_.options.scan_javascript = c.scan_javascript;
        const auto a = make("www.example.com");
        run(a, c.body, "utf-8");
        ASSERT_NE(a->text().joined(), nullptr) << c.body;
        EXPECT_EQ(*a->text().joined(), c.joined) << c.body;
    }
    // With `debug` the pieces stand on lines of their own; white space inside a piece stays a space.
    rule_.options.scan_javascript = false;
    rule_.options.debug = true;
    const auto a = make("www.example.com");
    run(a, "<b>big</b> cas<i>ino</i><p>next</p>", "utf-8");
    EXPECT_EQ(*a->text().joined(), "big casino\r\nnext\r\n");
}

// The text a filter that only reads pages gets: the classification's, from the body in its charset.
TEST(PageTextOf, ABodyGivesTheTextTheClassificationReads) {
    const auto body = std::make_shared<const std::string>("<p>Caf\xE9 c\xAD" "asino <b>x</b>y<script>z</script></p>o");
    EXPECT_EQ(flt::htm::page_text_of("windows-1252", body), "caf\xC3\xA9 casino xy o ");
    EXPECT_EQ(flt::htm::page_text_of("", std::make_shared<const std::string>("<script>x</script>")), "");
    EXPECT_EQ(flt::htm::page_text_of("", nullptr), "");
}

TEST_F(Adapter, TheTextIsCollectedOnlyWhenAClassificationAsksForIt) {
    const std::string body = "<p>words</p>";
    auto a = make("h.example");
    run(a, body);
    EXPECT_FALSE(a->text().active);
    EXPECT_EQ(a->text().pieces(), 0u);

    rule_.dyn.enabled = true;
    a = make("h.example");
    run(a, body);
    EXPECT_TRUE(a->text().active);
    EXPECT_EQ(a->text().pieces(), 1u);

    // Without engines the adapter does nothing at all.
    a = std::make_shared<flt::htm::adapter>(nullptr, rule_, "h.example");
    run(a, body);
    EXPECT_FALSE(a->text().active);
    EXPECT_EQ(a->text().pieces(), 0u);
}

TEST_F(Adapter, WithoutEnginesNothingIsHiddenOrInserted) {
    list("t1", "##.banner\n");
    rule_.adapt.adapt_css = true;
    user_file("s.css", "www.example.com", "p{}");
    const std::string body = "<head></head><div class=banner>x</div>";
    const auto p = run(std::make_shared<flt::htm::adapter>(nullptr, rule_, "www.example.com"), body);
    EXPECT_FALSE(p.modified);
    EXPECT_EQ(p.body, body);
}

const std::string style_open = "\r\n<style>\r\n/*\r\ncustom css style adapted by mervoss secure web gateway - ";
const std::string script_open =
    "\r\n<script>\r\n//\r\n// custom js script adapted by mervoss secure web gateway - ";

TEST_F(Adapter, TheStyleThenTheScriptGoWhereTheHeadEnds) {
    user_file("s.css", ".example.com", "\nbody{}");
    user_file("j.js", ".example.com", "\nrun();");
    rule_.adapt = {true, true};
    const std::string insert = style_open + "s.css\r\n*/\r\n\nbody{}\r\n</style>" + script_open +
                               "j.js\r\n//\r\n\nrun();\r\n</script>";
    const std::string head = "<html><head><title>t</title>";
    const std::string rest = "</head><body>x</body></html>";
    for (const char* host : {"example.com", "www.example.com", "a.b.EXAMPLE.com"}) {
        const auto p = run(head + rest, host);
        EXPECT_TRUE(p.modified) << host;
        EXPECT_EQ(p.body, head + insert + rest) << host;  // changed by the insertion only: no trailer
    }
    // A second head end tag gets nothing.
    EXPECT_EQ(run("<head></head><body></head>x").body, "<head>" + insert + "</head><body></head>x");
    // Without a head end tag the head ends before the body.
    EXPECT_EQ(run("<html><head><title>t</title><body>x").body, "<html><head><title>t</title>" + insert + "<body>x");
    // A head end tag in template content ends nothing.
    EXPECT_EQ(run("<head><template></head></template></head>").body, "<head><template></head></template>" + insert + "</head>");
    // Another site gets nothing.
    EXPECT_FALSE(run(head + rest, "example.org").modified);

    // Each flag asks for its own block.
    rule_.adapt = {true, false};
    EXPECT_EQ(run("<head></head>").body, "<head>" + style_open + "s.css\r\n*/\r\n\nbody{}\r\n</style></head>");
    rule_.adapt = {false, true};
    EXPECT_EQ(run("<head></head>").body, "<head>" + script_open + "j.js\r\n//\r\n\nrun();\r\n</script></head>");
}

TEST_F(Adapter, InsertedTextArrivesInThePagesEncoding) {
    user_file("s.css", "www.example.com", "\np::after{content:\"\xC3\xBC\"}");
    user_file("bad.js", "www.example.com", "\nx='\xFF'");  // a byte that is no UTF-8
    rule_.adapt = {true, true};
    const std::string style = style_open + "s.css\r\n*/\r\n\np::after{content:\"";
    const std::string style_end = "\"}\r\n</style>";
    const std::string script = script_open + "bad.js\r\n//\r\n\nx='\xEF\xBF\xBD'\r\n</script>";
    EXPECT_EQ(run("<head></head>caf\xC3\xA9").body,
              "<head>" + style + "\xC3\xBC" + style_end + script + "</head>caf\xC3\xA9");

    rule_.adapt = {true, false};
    const auto w = run("<head></head>caf\xE9", "www.example.com", "windows-1252");
    EXPECT_TRUE(w.modified);
    EXPECT_EQ(w.encoding, "windows-1252");
    EXPECT_EQ(w.body, "<head>" + style + "\xFC" + style_end + "</head>caf\xE9");
}

TEST_F(Adapter, AnUntouchedPageComesBackByteForByte) {
    list("t1", "##.banner\n");
    rule_.adapt = {true, true};
    rule_.phr.enable = true;
    user_file("s.css", "elsewhere.example", "p{}");
    const std::string pages[] = {
        "<!DOCTYPE html>\r\n<HTML><Head><TITLE>T &amp; t</TITLE></HEAD>\n<body class=x>"
        "<div id='a' class=\"b\"   data-q=1/>text &nbsp; <br/><!-- c --></body></html>",
        "\xEF\xBB\xBF<p>with a byte-order mark \xE2\x82\xAC</p>",
        "<p unclosed",
    };
    for (const auto& body : pages) {
        const auto p = run(body);
        EXPECT_FALSE(p.modified);
        EXPECT_EQ(p.body, body);
    }
}

}  // namespace
