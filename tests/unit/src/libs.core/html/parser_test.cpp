#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs.core/html/parser.hpp"
#include "tests/unit/src/libs.core/html/adapters.hpp"
#include "tests/unit/src/libs.core/html/tokens.hpp"
#include "tests/unit/support/error_of.hpp"

using html::insertion_mode;
using html::token;
using ostrany::test::error_of;
using ostrany::test::parse_page;
using ostrany::test::recording_adapter;
using ostrany::test::u16;
using ostrany::test::u8;

namespace {

std::string brief(const std::vector<token>& tokens) {
    std::string s;
    for (const auto& t : tokens) {
        switch (t.type) {
        case token::start_tag: s += "S(" + u8(t.name) + ")"; break;
        case token::end_tag: s += "E(" + u8(t.name) + ")"; break;
        case token::character: s += "C(" + u8(t.name) + ")"; break;
        case token::comment: s += "M"; break;
        case token::doctype: s += "D"; break;
        default: s += "?"; break;
        }
    }
    return s;
}

// The tokens the adapter is shown for `page`, and the insertion mode after the last.
std::pair<std::string, insertion_mode> walk(const std::string& page) {
    auto in = std::make_shared<html::input>(std::make_shared<const std::u16string>(u16(page)));
    std::shared_ptr<std::string> bytes;
    html::tree_builder builder(in, html::output_factory("utf-8", 0, bytes));
    auto a = std::make_shared<recording_adapter>();
    builder.run(*a);
    return {brief(a->seen), builder.mode()};
}

}  // namespace

TEST(TreeBuilder, InsertionModesDecideWhereTextIsRaw) {
    using m = insertion_mode;
    const struct {
        const char* page;
        const char* tokens;
        insertion_mode mode;
    } cases[] = {
        // initial, before html, before head: anything else moves on and the head rules switch.
        {"<title>a <b>bold</b></title>", "S(title)C(a <b>bold</b>)E(title)", m::in_head},
        {"<!DOCTYPE html> <!--c--><html> <head><style><p></style>", "DC( )MS(html)C( )S(head)S(style)C(<p>)E(style)",
         m::in_head},
        {"</p><script>if (a<b) s='</p>';</script>", "E(p)S(script)C(if (a<b) s='</p>';)E(script)", m::in_head},
        {"</body><p>x", "E(body)S(p)C(x)", m::in_body},
        // in head
        {"<head><noscript><img src=x></noscript>", "S(head)S(noscript)C(<img src=x>)E(noscript)", m::in_head},
        {"<head><meta><link><base><head><title>t</title></head>",
         "S(head)S(meta)S(link)S(base)S(head)S(title)C(t)E(title)E(head)", m::after_head},
        {"<head><textarea><p></textarea>", "S(head)S(textarea)C(<p>)E(textarea)", m::in_body},
        {"<head></p><iframe><p></iframe>", "S(head)E(p)S(iframe)C(<p>)E(iframe)", m::in_body},
        // after head
        {"<head></head><style><p></style>", "S(head)E(head)S(style)C(<p>)E(style)", m::after_head},
        {"<head></head> <body><xmp><p></xmp>", "S(head)E(head)C( )S(body)S(xmp)C(<p>)E(xmp)", m::in_body},
        // in body, and text returning to it
        {"<body><title>a</title><p><noembed><b></noembed>", "S(body)S(title)C(a)E(title)S(p)S(noembed)C(<b>)E(noembed)",
         m::in_body},
        {"<body><noscript><img src=x></noscript>", "S(body)S(noscript)C(<img src=x>)E(noscript)", m::in_body},
        {"<p><plaintext></plaintext><p>", "S(p)S(plaintext)C(</plaintext><p>)", m::in_body},
        {"<body><html><frameset><body><i>", "S(body)S(html)S(frameset)S(body)S(i)", m::in_body},
        // after body, after after body
        {"<body></body>x<!--c--><textarea><p></textarea>", "S(body)E(body)C(x)MS(textarea)C(<p>)E(textarea)", m::in_body},
        {"<body></html> <!--c--><title><p></title>", "S(body)E(html)C( )MS(title)C(<p>)E(title)", m::in_body},
        {"<body></body></html>x<p>", "S(body)E(body)E(html)C(x)S(p)", m::in_body},
        // in frameset, after frameset, after after frameset
        {"<frameset><frame><title><b></title></frameset>", "S(frameset)S(frame)S(title)S(b)E(title)E(frameset)",
         m::after_frameset},
        {"<frameset><noframes><p></noframes>", "S(frameset)S(noframes)C(<p>)E(noframes)", m::in_frameset},
        {"<frameset></frameset><noframes><p></noframes><textarea><p>",
         "S(frameset)E(frameset)S(noframes)C(<p>)E(noframes)S(textarea)S(p)", m::after_frameset},
        {"<frameset></frameset></html><style><p></style><noframes><p></noframes>",
         "S(frameset)E(frameset)E(html)S(style)S(p)E(style)S(noframes)C(<p>)E(noframes)", m::after_after_frameset},
    };
    for (const auto& c : cases) {
        const auto [tokens, mode] = walk(c.page);
        EXPECT_EQ(tokens, c.tokens) << c.page;
        EXPECT_EQ(mode, c.mode) << c.page;
    }
}

TEST(Parser, OnlyHtmlContentTypesAreParsed) {
    auto a = std::make_shared<recording_adapter>();
    auto p = html::parser_factory::create(a);
    const auto body = std::make_shared<const std::string>("<p>x");
    std::string enc = "unset";
    std::shared_ptr<std::string> out;
    EXPECT_FALSE(p->parse("application/xhtml+xml", "", body, enc, out));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(enc, "unset");
    EXPECT_TRUE(a->seen.empty());
    for (const char* type : {"TEXT/HTML", "text/html; charset=utf-8", "Text/Html"}) {
        std::shared_ptr<std::string> o;
        EXPECT_FALSE(html::parser_factory::create(a)->parse(type, "", body, enc, o)) << type;
        ASSERT_NE(o, nullptr) << type;
        EXPECT_EQ(*o, "<p>x") << type;
    }
}

TEST(Parser, UntouchedPageComesBackWithoutAskingForATrailer) {
    auto a = std::make_shared<recording_adapter>();
    a->tail = u"<!-- tail -->";
    const std::string page = "<html><body><p a=1 b='2' c=\"3\" d>x &amp; y<br/><a href='unfinished";
    const auto r = parse_page(a, page);
    EXPECT_FALSE(r.modified);
    EXPECT_EQ(r.encoding, "unset");
    EXPECT_EQ(*r.body, page);
    EXPECT_EQ(a->trailers, 0);
    // Asked once, where the body start tag ends the head; it had nothing to give.
    EXPECT_EQ(a->head_inserts, 1);
}

// The insertion goes where the tree builder ends the head element, once: before its end tag, or
// before what ends it without one; never inside template content or script text.
TEST(Parser, HeadInsertLandsWhereTheHeadEnds) {
    const struct {
        std::string page;
        std::string expected;  // "|" marks the insertion
    } cases[] = {
        {"<head><title>t</title></head><body></head>x</body>", "<head><title>t</title>|</head><body></head>x</body>"},
        {"<title>no head end</title><body>", "<title>no head end</title>|<body>"},
        {"<html><head><meta charset=utf-8>Text", "<html><head><meta charset=utf-8>|Text"},
        {"<p>x", "|<p>x"},
        {"<head><template></head><p>x</p></template></head>", "<head><template></head><p>x</p></template>|</head>"},
        {"<head><template><template></template></head><body></template><title>t</title></head>",
         "<head><template><template></template></head><body></template><title>t</title>|</head>"},
        {"<head><script>s='</head>'</script><style></head></style></head>",
         "<head><script>s='</head>'</script><style></head></style>|</head>"},
        {"<head><title>t</title>", "<head><title>t</title>"},  // the page ends inside its head
    };
    for (const auto& c : cases) {
        auto a = std::make_shared<recording_adapter>();
        a->insert = u"|";
        const auto r = parse_page(a, c.page);
        EXPECT_EQ(*r.body, c.expected) << c.page;
        EXPECT_EQ(r.modified, c.expected != c.page) << c.page;
        EXPECT_LE(a->head_inserts, 1) << c.page;
    }
    auto a = std::make_shared<recording_adapter>();
    a->insert = u"<style>i{}</style>";
    a->tail = u"<!-- end -->";
    const auto r = parse_page(a, "<head></head><p a='");
    EXPECT_EQ(r.encoding, "utf-8");
    EXPECT_EQ(a->trailers, 1);
    EXPECT_EQ(*r.body, "<head><style>i{}</style></head><p a='<!-- end -->");
}

TEST(Parser, EmptyHeadInsertAndTrailerChangeNothing) {
    auto a = std::make_shared<recording_adapter>();
    const auto r = parse_page(a, "<head></head>");
    EXPECT_EQ(a->head_inserts, 1);
    EXPECT_FALSE(r.modified);
    EXPECT_EQ(*r.body, "<head></head>");
}

TEST(Parser, ChangedStartTagIsSerialisedAndReencoded) {
    auto a = std::make_shared<recording_adapter>();
    a->change = [](token& t) {
        if (t.type != token::start_tag || t.name != u"div") return false;
        t.attributes.emplace_back(u"style", u"display:none;");
        t.attributes[0].second = u"\u0441\u043a\u0440\u044b\u0442\u043e";  // "скрыто"
        return true;
    };
    // windows-1251: "<div id=\"Привет\"/>" with Cyrillic bytes, declared in a meta element.
    const std::string page = "<meta charset=windows-1251><div id='\xCF\xF0\xE8\xE2\xE5\xF2' / >\xEC\xE8\xF0</div>";
    const auto r = parse_page(a, page);
    EXPECT_TRUE(r.modified);
    EXPECT_EQ(r.encoding, "windows-1251");
    EXPECT_EQ(*r.body, "<meta charset=windows-1251><div id=\"\xF1\xEA\xF0\xFB\xF2\xEE\" style=\"display:none;\">"
                       "\xEC\xE8\xF0</div>");
    EXPECT_TRUE(a->seen[1].modified);
}

TEST(Parser, TheAdapterSeesTheTagBeforeTheParserActsOnIt) {
    // A script renamed by the adapter no longer makes its content raw text.
    auto a = std::make_shared<recording_adapter>();
    a->change = [](token& t) {
        if (t.type != token::start_tag || t.name != u"script") return false;
        t.name = u"span";
        return true;
    };
    const auto r = parse_page(a, "<script><b></script>");
    EXPECT_EQ(brief(a->seen), "S(span)S(b)E(script)");
    EXPECT_EQ(*r.body, "<span><b></script>");
}

TEST(Parser, Failures) {
    auto a = std::make_shared<recording_adapter>();
    auto p = html::parser_factory::create(a);
    std::string enc;
    std::shared_ptr<std::string> out;
    EXPECT_EQ(error_of([&] { p->parse("text/html", "", nullptr, enc, out); }),
              "html::inputfactory - cannot create input stream on empty contents");
    EXPECT_EQ(error_of([&] { p->parse("text/html", "", std::make_shared<const std::string>(), enc, out); }),
              "html::inputfactory - cannot create input stream on empty contents");
    auto filled = std::make_shared<std::string>();
    EXPECT_EQ(error_of([&] { p->parse("text/html", "", std::make_shared<const std::string>("x"), enc, filled); }),
              "html::output_factory - output to write data into must be empty");
    EXPECT_EQ(error_of([] { html::parser_factory::create(nullptr); }),
              "html::parser_factory::create - adapter must not be null");
}

TEST(Parser, AnEmbeddedNulIsTextAndTheWalkGoesOn) {
    // A stray NUL (or another control character) must not end the walk before the rest of the page.
    for (const std::string& page : {std::string("<p>a\0b</p><p title=\"x\0y\">c", 26), std::string("<p>a\x01" "b<p\0>c", 11)}) {
        auto a = std::make_shared<recording_adapter>();
        const auto r = parse_page(a, page);
        EXPECT_EQ(*r.body, page);
        ASSERT_FALSE(a->seen.empty());
        EXPECT_EQ(a->seen.back().type, token::character);
        EXPECT_EQ(a->seen.back().name, u"c");
    }
    auto a = std::make_shared<recording_adapter>();
    parse_page(a, std::string("<p>a\0b", 6));
    EXPECT_EQ(brief(a->seen), std::string("S(p)C(a\0b)", 10));
}

TEST(Parser, ChangingATokenThatIsNotAStartTagFails) {
    for (const char* page : {"<p>a<!--c-->", "<p>a</p>", "<p>a<!DOCTYPE x>", "<p>a"}) {
        auto a = std::make_shared<recording_adapter>();
        a->change = [](token& t) { return t.type != token::start_tag; };
        std::string enc;
        std::shared_ptr<std::string> out;
        EXPECT_EQ(error_of([&] {
                      html::parser_factory::create(a)->parse("text/html", "",
                                                             std::make_shared<const std::string>(page), enc, out);
                  }),
                  "html::serialize_token serialization of this type of token is not supported")
            << page;
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(*out, "<p>") << "what was written before the failure stays";
    }
}

// A long page is written in several pieces of source text; changes and insertions land where they belong.
TEST(Parser, LongPageWithChangesInTheMiddle) {
    std::string filler, head_filler;
    while (filler.size() < 100000) filler += "<i class=a>\xD0\x96</i>\n";
    while (head_filler.size() < 100000) head_filler += "<link rel=a title=\xD0\x96>\n";
    const std::string page = "<head>" + head_filler + "</head><div id=d>" + filler + "<div id=e>" + filler + "<p a='";
    auto a = std::make_shared<recording_adapter>();
    a->insert = u"<style>s{}</style>";
    a->change = [](token& t) {
        if (t.type != token::start_tag || t.name != u"div") return false;
        t.attributes.emplace_back(u"hidden", u"");
        return true;
    };
    const auto r = parse_page(a, page);
    EXPECT_TRUE(r.modified);
    EXPECT_EQ(*r.body, "<head>" + head_filler + "<style>s{}</style></head><div id=\"d\" hidden=\"\">" + filler +
                           "<div id=\"e\" hidden=\"\">" + filler + "<p a='");
}
