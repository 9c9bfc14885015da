#include "libs.core/content/matchers.hpp"

#include <gtest/gtest.h>

#include "tests/unit/support/error_of.hpp"

using namespace contents;
using ostrany::test::error_of;

TEST(ExactMatcher, LowerCasedLookup) {
    const auto e = exact_factory({"text/html", "Text/Plain", "utf-8"});
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"TEXT/HTML", "text/html"}, {"text/html", "text/html"}, {"Text/Plain", ""}, {"UTF-8", "utf-8"},
        {"", ""}, {"text/htm", ""}, {"text/\xc3\x89", ""}};
    for (const auto& [in, out] : rows) EXPECT_EQ(e->match(in), out) << in;
    EXPECT_EQ(exact_factory({""})->match(""), "");
    EXPECT_EQ(exact_factory({"", "a"})->match("A"), "a");
}

TEST(PatternMatcher, WholeLowerCasedNameMustMatch) {
    const auto r = regex_factory({".+[.]exe", "exe", ".+[.]EXE", ""});
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"setup.EXE", ".+[.]exe"}, {"setup.exe.txt", ""}, {"exe", "exe"}, {"EXE", "exe"}, {"", ""}, {"x", ""}};
    for (const auto& [in, out] : rows) EXPECT_EQ(r->match(in), out) << in;
    EXPECT_EQ(regex_factory({".+[.]zip"})->match("archive.zip"), ".+[.]zip");
    EXPECT_EQ(regex_factory({})->match("anything"), "");
    // Bytes of names in other encodings are matched as they stand.
    EXPECT_EQ(regex_factory({"caf\xc3\xa9[.]txt"})->match("CAF\xc3\xa9.TXT"), "caf\xc3\xa9[.]txt");
}

TEST(PatternMatcher, InvalidPatternRefusesTheConfiguration) {
    const std::string e = error_of([] { regex_factory({"(", ".+[.]zip"}); });
    EXPECT_EQ(e.rfind("contents::regex_factory - invalid pattern \"(\"", 0), 0u) << e;
    // Long names cannot make matching recurse deeply.
    EXPECT_EQ(regex_factory({"(a|aa)*b"})->match(std::string(100000, 'a')), "");
}
