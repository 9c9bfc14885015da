// Where raw-text elements end, beside Gumbo's tree construction on the same documents. Each document
// either agrees or differs for a stated reason of this parser's rules; anything else fails.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gumbo.h>

#include "libs.core/html/parser.hpp"
#include "tests/unit/src/libs.core/html/tokens.hpp"

using html::token;
using ostrany::test::drive;
using ostrany::test::u16;
using ostrany::test::u8;

namespace {

// "raw text to N" (the end tag starts at N), "raw text to the end", "markup inside" or "absent"
// (Gumbo's side may also be "empty": an element left with no content).
std::string ours(const std::string& doc, const std::string& name) {
    const auto tokens = drive(u16(doc));
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i].type != token::start_tag || u8(tokens[i].name) != name) continue;
        std::size_t k = i + 1;
        if (k < tokens.size() && tokens[k].type == token::character) ++k;
        if (tokens[k].type == token::eof) return "raw text to the end";
        if (tokens[k].type == token::end_tag && u8(tokens[k].name) == name)
            return "raw text to " + std::to_string(tokens[k].start);
        return "markup inside";
    }
    return "absent";
}

const GumboNode* find(const GumboNode* n, GumboTag tag) {
    if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_DOCUMENT && n->type != GUMBO_NODE_TEMPLATE)
        return nullptr;
    if (n->type != GUMBO_NODE_DOCUMENT && n->v.element.tag == tag) return n;
    const GumboVector& children = n->type == GUMBO_NODE_DOCUMENT ? n->v.document.children : n->v.element.children;
    for (unsigned i = 0; i < children.length; ++i)
        if (const auto* f = find(static_cast<const GumboNode*>(children.data[i]), tag)) return f;
    return nullptr;
}

std::string gumbo(const std::string& doc, const std::string& name) {
    GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, doc.data(), doc.size());
    std::string r = "absent";
    if (const GumboNode* e = find(out->document, gumbo_tag_enum(name.c_str()))) {
        const GumboVector& children = e->v.element.children;
        bool text_only = children.length <= 1;
        for (unsigned i = 0; i < children.length; ++i) {
            const auto type = static_cast<const GumboNode*>(children.data[i])->type;
            if (type != GUMBO_NODE_TEXT && type != GUMBO_NODE_WHITESPACE) text_only = false;
        }
        if (!text_only)
            r = "markup inside";
        else if (children.length == 0)
            r = "empty";
        else if (e->v.element.original_end_tag.length == 0)
            r = "raw text to the end";
        else
            r = "raw text to " + std::to_string(e->v.element.end_pos.offset);
    }
    gumbo_destroy_output(&kGumboDefaultOptions, out);
    return r;
}

}  // namespace

TEST(RawTextEnds, AgreeWithGumbo) {
    const struct {
        const char* doc;
        const char* element;
        const char* difference;  // empty when both agree
    } cases[] = {
        {"<title>a <b>bold</b></title>x", "title", ""},
        {"<title>a</TITLE >b", "title", ""},
        {"<title>a</titlex></title>", "title", ""},
        {"<title>unclosed <p>", "title", ""},
        {"<body><p><title>in body</title>", "title", ""},
        {"<script>if (a<b) s='</p>';</script>", "script", ""},
        {"<script><!--<script></script>--></script>", "script", ""},
        {"<script><!--</script>-->", "script", ""},
        {"<table><script>a<b</script>", "script", ""},
        {"<style>p<b>{}</style>", "style", ""},
        {"<body><div><style>a</style x=1>", "style", ""},
        {"<textarea><p></textarea>", "textarea", ""},
        {"<table><textarea><p></textarea>", "textarea", ""},
        {"<select><textarea><p></textarea>", "textarea", ""},
        {"<body></body><textarea><p></textarea>", "textarea", ""},
        {"<plaintext></plaintext><p>", "plaintext", ""},
        {"<p>a<plaintext>b</p>", "plaintext", ""},
        {"<html></html><title><p></title>", "title", ""},
        {"<svg><style><b></b></style></svg>", "style",
         "no foreign content: a style start tag inside svg is raw text by the in body rules"},
        {"<svg><title><b></b></title></svg>", "title",
         "no foreign content: a title start tag inside svg is raw text by the in body rules"},
        {"<math><textarea><b></b></textarea></math>", "textarea",
         "no foreign content: a textarea start tag inside math is raw text by the in body rules"},
        {"<frameset><script><b></b></script>", "script",
         "in frameset ignores the script start tag and switches nothing, where Gumbo drops the element"},
    };
    int agree = 0;
    for (const auto& c : cases) {
        const std::string a = ours(c.doc, c.element), g = gumbo(c.doc, c.element);
        if (*c.difference == '\0') {
            EXPECT_EQ(a, g) << c.doc;
            ++agree;
        } else {
            EXPECT_NE(a, g) << c.doc << " was expected to differ: " << c.difference;
            std::cout << "differs: " << c.doc << " ours: " << a << ", Gumbo: " << g << " (" << c.difference << ")\n";
        }
    }
    std::cout << "documents agreeing with Gumbo: " << agree << "\n";
}
