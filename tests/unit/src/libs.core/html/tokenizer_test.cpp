#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/unit/src/libs.core/html/tokens.hpp"
#include "tests/unit/support/error_of.hpp"

using html::token;
using ostrany::test::drive;
using ostrany::test::error_of;
using ostrany::test::span_fault;
using ostrany::test::tokenize;
using ostrany::test::u8;

namespace {

// A compact rendering of a token list: one line per token.
std::string show(const std::vector<token>& tokens) {
    std::string s;
    for (const auto& t : tokens) {
        switch (t.type) {
        case token::doctype:
            s += "D(" + u8(t.name) + "|" + u8(t.public_id) + "|" + u8(t.system_id) + (t.force_quirks ? "|q" : "") + ")";
            break;
        case token::start_tag:
        case token::end_tag:
            s += (t.type == token::start_tag ? "S(" : "E(") + u8(t.name);
            for (const auto& [n, v] : t.attributes) s += " " + u8(n) + "=" + u8(v);
            s += t.self_closing ? " /)" : ")";
            break;
        case token::character: s += "C(" + u8(t.name) + ")"; break;
        case token::comment: s += "M(" + u8(t.data) + ")"; break;
        case token::eof: s += "F"; break;
        default: s += "?";
        }
        s += "[" + std::to_string(t.start) + "," + std::to_string(t.end) + ")";
    }
    return s;
}

}  // namespace

TEST(Tokenizer, TokensAndSpansTable) {
    const struct {
        std::u16string in;
        std::string expected;
    } cases[] = {
        {u"a&amp;b<i>", "C(a&amp;b)[0,7)S(i)[7,10)F[10,10)"},
        {u"<P CLASS=Top>", "S(p class=Top)[0,13)F[13,13)"},
        {u"<a href=x href=y>", "S(a href=x href=y)[0,17)F[17,17)"},
        {u"<br/>", "S(br /)[0,5)F[5,5)"},
        {u"x\r\ny", "C(x\n\ny)[0,4)F[4,4)"},
        {u"ab<div", "C(ab)[0,2)F[2,6)"},
        {u"<!DOCTYPE html SYSTEM 'about:legacy-compat'>", "D(html||about:legacy-compat)[0,44)F[44,44)"},
        {u"<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01//EN\" \"x\">", "D(html|-//W3C//DTD HTML 4.01//EN|x)[0,54)F[54,54)"},
        {u"<!doctype html", "D(html|||q)[0,14)F[14,14)"},
        {u"<?xml version='1.0'?>", "M(?xml version='1.0'?)[0,21)F[21,21)"},
        {u"<![CDATA[a>b]]>c", "C(a>bc)[0,16)F[16,16)"},
        {u"<![CDATA[x]y]]]>", "C(x]y])[0,15)F[15,16)"},
        {u"<![CDATA[open", "C(open)[0,13)F[13,13)"},
        {u"</b x=1 />", "E(b x=1 /)[0,10)F[10,10)"},
        {u"<b x=1/>", "S(b x=1/)[0,8)F[8,8)"},
        {u"<a b='&lt;' c=&d>", "S(a b=&lt; c=&d)[0,17)F[17,17)"},
        {u"<!-- c -->t", "M( c )[0,10)C(t)[10,11)F[11,11)"},
        {u"<!-->", "M()[0,5)F[5,5)"},
        {u"<!--a--!>", "M(a)[0,9)F[9,9)"},
        {u"<!--a", "M(a)[0,5)F[5,5)"},
        {u"</>x", "C(x)[0,4)F[4,4)"},
        {u"</ x>", "M( x)[0,5)F[5,5)"},
        {u"<!x>", "M(x)[0,4)F[4,4)"},
        {u"a < b", "C(a < b)[0,5)F[5,5)"},
        {u"</", "C(</)[0,2)F[2,2)"},
        {u"<DiV\u00C9>", "S(div\u00C9)[0,6)F[6,6)"},
        {u"a\u0001b\uFDD0\uFFFF", "C(a\u0001b\uFDD0\uFFFF)[0,5)F[5,5)"},
    };
    for (const auto& c : cases) {
        const auto tokens = tokenize(c.in);
        EXPECT_EQ(show(tokens), c.expected) << u8(c.in);
        EXPECT_EQ(span_fault(c.in, tokens), "") << u8(c.in);
    }
}

TEST(Tokenizer, ContentModelSwitchesOfTheParser) {
    const struct {
        std::u16string in;
        std::string expected;
    } cases[] = {
        {u"<title>a</b>c</title>", "S(title)[0,7)C(a</b>c)[7,13)E(title)[13,21)F[21,21)"},
        {u"<textarea>&amp;<x></TEXTAREA >", "S(textarea)[0,10)C(&amp;<x>)[10,18)E(textarea)[18,30)F[30,30)"},
        {u"<style>a<b>&c</style>", "S(style)[0,7)C(a<b>&c)[7,13)E(style)[13,21)F[21,21)"},
        {u"<script>if(a<b)x='</p>'</script>", "S(script)[0,8)C(if(a<b)x='</p>')[8,23)E(script)[23,32)F[32,32)"},
        {u"<script><!--<script></script>--></script>",
         "S(script)[0,8)C(<!--<script></script>-->)[8,32)E(script)[32,41)F[41,41)"},
        {u"<plaintext></plaintext>", "S(plaintext)[0,11)C(</plaintext>)[11,23)F[23,23)"},
        {u"<title>unclosed", "S(title)[0,7)C(unclosed)[7,15)F[15,15)"},
        {u"<title>a</titl", "S(title)[0,7)C(a</titl)[7,14)F[14,14)"},
    };
    for (const auto& c : cases) {
        const auto tokens = drive(c.in);
        EXPECT_EQ(show(tokens), c.expected) << u8(c.in);
        EXPECT_EQ(span_fault(c.in, tokens), "") << u8(c.in);
    }
}

TEST(Tokenizer, NulIsTextWhereverItStands) {
    // One stray byte must not end the page's tokens: U+0000 is kept as written, like other controls.
    using namespace std::string_literals;
    const struct {
        std::u16string in;
        std::string expected;
    } cases[] = {
        {u"a\0b"s, "C(a\0b)[0,3)F[3,3)"s},
        {u"ab\0"s, "C(ab\0)[0,3)F[3,3)"s},
        {u"<a b='\0'>c"s, "S(a b=\0)[0,9)C(c)[9,10)F[10,10)"s},
    };
    for (const auto& c : cases) {
        const auto tokens = tokenize(c.in);
        EXPECT_EQ(show(tokens), c.expected);
        EXPECT_EQ(span_fault(c.in, tokens), "");
    }
}

TEST(Tokenizer, ControlCharactersAndNoncharactersAreText) {
    for (char16_t u : {u'\u000B', u'\u0001', u'\u007F', u'\u009F', u'\uFDEF', u'\uFFFE'}) {
        const std::u16string in = std::u16string(u"<p x='") + u + u"'>" + u;
        const auto tokens = tokenize(in);
        ASSERT_EQ(tokens.size(), 3u);
        EXPECT_EQ(tokens[0].attributes.at(0).second, std::u16string(1, u));
        EXPECT_EQ(tokens[1].name, std::u16string(1, u));
    }
}

TEST(Tokenizer, LoneSurrogatesAreText) {
    const std::u16string in = u"\xD800<a \xDC00=\xDBFF>";
    const auto tokens = tokenize(in);
    ASSERT_EQ(tokens.size(), 3u);
    EXPECT_EQ(tokens[0].name, u"\xD800");
    EXPECT_EQ(tokens[1].attributes.at(0), (token::attribute{u"\xDC00", u"\xDBFF"}));
    EXPECT_EQ(span_fault(in, tokens), "");
}

TEST(Tokenizer, EndOfFileRepeatsAndHoldBackKeepsOrder) {
    auto in = std::make_shared<html::input>(std::make_shared<const std::u16string>(u"a&b<i>"));
    html::tokenizer tk(in);
    token t;
    tk.next_token(t);
    EXPECT_EQ(t.type, token::character);
    EXPECT_EQ(t.name, u"a&b");
    EXPECT_EQ(in->read_index, 6u);  // the start tag was read to end the text and is held back
    tk.next_token(t);
    EXPECT_EQ(t.type, token::start_tag);
    EXPECT_EQ(tk.last_start_tag(), u"i");
    for (int i = 0; i < 3; ++i) {
        tk.next_token(t);
        EXPECT_EQ(t.type, token::eof);
        EXPECT_EQ(t.start, 6u);
        EXPECT_EQ(t.end, 6u);
    }
}

TEST(Tokenizer, OneTokenReadAgainGivesWhatFreshTokensGive) {
    // The parser reads every token of a page from the tokenizer's own token objects, whose strings
    // and attributes keep their storage from tag to tag: nothing of an earlier tag may show in a later one.
    const std::u16string page =
        u"<div id=\"a-long-identifier-past-the-short-room\" class='one two three four five'>text"
        u"<span class data-x=><img alt=\"&amp; more than a few words\" src=y/>"
        u"<p title=t>x</p><a href=\"/a/very/long/path/of/the/page.html\"></a><br>";
    const auto fresh = tokenize(page);
    auto in = std::make_shared<html::input>(std::make_shared<const std::u16string>(page));
    html::tokenizer tk(in);
    std::vector<token> reused;
    for (;;) {
        const token& t = tk.read();
        reused.push_back(t);
        if (t.type == token::eof) break;
    }
    EXPECT_EQ(show(reused), show(fresh));
    EXPECT_NE(show(fresh).find("S(span class= data-x=)"), std::string::npos) << show(fresh);
}

TEST(Tokenizer, AppropriateEndTagFollowsTheLastStartTag) {
    // In RCDATA only the end tag of the element that was opened closes it.
    const auto tokens = tokenize(u"x</a></b>", html::state::rcdata, u"b");
    EXPECT_EQ(show(tokens), "C(x</a>)[0,5)E(b)[5,9)F[9,9)");
    EXPECT_EQ(show(tokenize(u"</b>", html::state::rawtext)), "C(</b>)[0,4)F[4,4)");
}

TEST(Tokenizer, InvalidStateIsRefused) {
    EXPECT_EQ(error_of([] { tokenize(u"x", static_cast<html::state>(70)); }),
              "tokenizer::parse_token - cannot tokenize HTML, invalid state");
}

TEST(Input, DecodesAfterTheByteOrderMark) {
    html::input in("utf-8", 3, "\xEF\xBB\xBF<p>\xC3\xA9");
    EXPECT_EQ(*in.text, u"<p>\u00E9");
    EXPECT_EQ(in.read_index, 0u);
    EXPECT_EQ(in.encoding, "utf-8");
    EXPECT_EQ(in.bom_length, 3u);
    EXPECT_EQ(*html::input("utf-16le", 2, std::string_view("\xFF\xFE" "a\0", 4)).text, u"a");
    EXPECT_TRUE(html::input("utf-8", 3, "\xEF\xBB\xBF").text->empty());
    EXPECT_TRUE(html::input("windows-1252", 0, "").text->empty());
    EXPECT_EQ(error_of([] { html::input("no-such-charset", 0, "x"); }),
              "i8n::codec - cannot open ICU convertor for encoding 'no-such-charset', error 4");
}
