#include <string>

#include <gtest/gtest.h>

#include "libs.core/html/references.hpp"

namespace {

using html::reference_context;

std::string narrow(const std::u16string& s) {
    std::string out;
    for (const char16_t c : s) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            char buf[12];
            std::snprintf(buf, sizeof buf, "<U+%04X>", static_cast<unsigned>(c));
            out += buf;
        }
    }
    return out;
}

std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// What the tokenizer makes of references, in text and in attribute values.
TEST(References, DecodeAsTheTokenizerDoes) {
    const struct {
        std::string in;
        std::string text;
        std::string attribute;
    } cases[] = {
        {"&#99;asino", "casino", "casino"},
        {"&#x63;&#X41;&#0000067;", "cAC", "cAC"},
        {"c&#97sino", "casino", "casino"},  // no semicolon
        {"&amp;&lt;&GT;&quot;", "&<>\"", "&<>\""},
        {"&eacute;t&eacute;", "<U+00E9>t<U+00E9>", "<U+00E9>t<U+00E9>"},
        {"&notit; &notin;", "<U+00AC>it; <U+2209>", "&notit; <U+2209>"},  // the longest name that exists
        {"&ampx &amp=", "&x &=", "&ampx &amp="},  // legacy names before a letter or "=" stay in values
        {"&ampx;", "&x;", "&ampx;"},
        {"&hellip &nosuch; & &#; &#x; &", "&hellip &nosuch; & &#; &#x; &", "&hellip &nosuch; & &#; &#x; &"},
        {"&#0;&#xD800;&#x110000;&#99999999999;", "<U+FFFD><U+FFFD><U+FFFD><U+FFFD>",
         "<U+FFFD><U+FFFD><U+FFFD><U+FFFD>"},
        {"&#128;&#x9F;&#x81;", "<U+20AC><U+0178><U+0081>", "<U+20AC><U+0178><U+0081>"},
        {"&#x1F600;", "<U+D83D><U+DE00>", "<U+D83D><U+DE00>"},
        {"&NotEqualTilde;", "<U+2242><U+0338>", "<U+2242><U+0338>"},  // two code points
        {"no references", "no references", "no references"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(narrow(html::decode_references(wide(c.in), reference_context::text)), c.text) << c.in;
        EXPECT_EQ(narrow(html::decode_references(wide(c.in), reference_context::attribute)), c.attribute) << c.in;
    }
}

}  // namespace
