#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "libs.core/html/output.hpp"
#include "libs.core/i8n/codec.hpp"
#include "tests/unit/src/libs.core/html/tokens.hpp"
#include "tests/unit/support/error_of.hpp"

using html::token;
using ostrany::test::error_of;
using ostrany::test::u8;

namespace {

token start(std::u16string name, std::vector<token::attribute> attributes, bool self_closing = false) {
    token t;
    t.type = token::start_tag;
    t.name = std::move(name);
    t.attributes = std::move(attributes);
    t.self_closing = self_closing;
    return t;
}

}  // namespace

TEST(SerializeToken, StartTagsAreWrittenWithEveryAttributeInOrder) {
    const struct {
        token t;
        std::string expected;
    } cases[] = {
        {start(u"img", {{u"src", u"a.png"}, {u"alt", u""}}), "<img src=\"a.png\" alt=\"\">"},
        {start(u"br", {}, true), "<br>"},
        {start(u"a", {{u"x", u"1"}, {u"x", u"2"}, {u"b", u"&amp; <>"}}), "<a x=\"1\" x=\"2\" b=\"&amp; <>\">"},
        {start(u"p", {{u"title", u"say \"hi\""}}), "<p title='say \"hi\"'>"},
        {start(u"p", {{u"title", u"it's"}}), "<p title=\"it's\">"},
        {start(u"p", {{u"title", u"\"it's\""}}), "<p title=\"&quot;it's&quot;\">"},
        {start(u"div", {{u"id", u"\u0416"}}), "<div id=\"\u0416\">"},
    };
    for (const auto& c : cases) EXPECT_EQ(u8(html::serialize_token(c.t)), c.expected);
}

TEST(SerializeToken, OtherTokensAreRefused) {
    for (const auto type : {token::end_tag, token::comment, token::doctype, token::character, token::eof}) {
        token t;
        t.type = type;
        t.name = u"p";
        EXPECT_EQ(error_of([&] { html::serialize_token(t); }),
                  "html::serialize_token serialization of this type of token is not supported");
    }
}

TEST(Output, StartsWithTheByteOrderMarkOfThePage) {
    const struct {
        const char* encoding;
        std::uint64_t bom;
        std::string expected;
    } cases[] = {
        {"utf-8", 3, "\xEF\xBB\xBF" "a\xD0\x96"},
        {"UTF-8", 3, "\xEF\xBB\xBF" "a\xD0\x96"},
        {"utf-16le", 2, std::string("\xFF\xFE" "a\0\x16\x04", 6)},
        {"utf-16be", 2, std::string("\xFE\xFF\0a\x04\x16", 6)},
        {"utf-8", 0, "a\xD0\x96"},
        {"windows-1251", 0, "a\xC6"},
    };
    for (const auto& c : cases) {
        std::shared_ptr<std::string> slot;
        auto out = html::output_factory(c.encoding, c.bom, slot);
        out->write(u"a\u0416");
        EXPECT_EQ(*slot, c.expected) << c.encoding;
    }
}

TEST(Output, PiecesWrittenOneByOneGiveTheCodecsBytes) {
    // A UTF-8 page's pieces share one buffer; a lone surrogate goes to the codec, whose bytes for the
    // whole text are those of its pieces.
    const std::u16string pieces[] = {u"plain", u"\u0416\u4E2D", std::u16string(1, char16_t(0xD800)), u"",
                                     u"\U0001F600 after", std::u16string(40000, u'x')};
    std::shared_ptr<std::string> slot;
    auto out = html::output_factory("utf-8", 0, slot);
    std::string expected;
    const auto codec = i8n::codec_factory::create("utf-8");
    for (const auto& p : pieces) {
        out->write(p);
        expected += *codec->encode(p.data(), p.size());
    }
    EXPECT_EQ(*slot, expected);
}

TEST(Output, Failures) {
    auto filled = std::make_shared<std::string>();
    auto before = filled;
    EXPECT_EQ(error_of([&] { html::output_factory("utf-8", 0, filled); }),
              "html::output_factory - output to write data into must be empty");
    EXPECT_EQ(filled, before);
    EXPECT_EQ(error_of([] { html::output("utf-8", 0, std::make_shared<std::string>("x")); }),
              "protocol::html::output - unexpected, output must write to empty contents");
    EXPECT_EQ(error_of([] { html::output("utf-8", 0, nullptr); }),
              "protocol::html::output - unexpected, output must write to empty contents");
    for (const auto& [encoding, bom] : {std::pair{"utf-8", 2}, {"utf-16le", 3}, {"windows-1251", 2}}) {
        std::shared_ptr<std::string> slot;
        EXPECT_EQ(error_of([&] { html::output_factory(encoding, bom, slot); }),
                  "protocol::html::output - unexpected, no BOM found where expected")
            << encoding;
    }
    std::shared_ptr<std::string> slot;
    EXPECT_EQ(error_of([&] { html::output_factory("no-such-encoding", 0, slot); }).rfind("i8n::codec - cannot open ICU", 0),
              0u);
}
