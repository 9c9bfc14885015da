#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "libs.core/html/driver.hpp"
#include "libs.core/i8n/codec.hpp"
#include "libs.core/i8n/sniffer.hpp"
#include "tests/unit/src/libs.core/html/tokens.hpp"

using html::token;
using ostrany::test::drive;
using ostrany::test::span_fault;
using ostrany::test::tokenize;
namespace fs = std::filesystem;

// Random markup-heavy texts through every initial state: the spans always cover the text exactly.
TEST(TokenSpans, CoverRandomTexts) {
    const char16_t alphabet[] = u"<>/!-?=&\"' \t\n\r[]CDATAscriptSCRIPTabpublicsystemDOCTYPE;#x\u00E9\xD800\uFFFF";
    const html::state states[] = {html::state::data, html::state::rcdata, html::state::rawtext,
                                  html::state::script_data, html::state::plaintext, html::state::cdata_section};
    std::mt19937 rng(2026);
    for (int round = 0; round < 3000; ++round) {
        std::u16string text;
        const int n = rng() % 80;
        for (int i = 0; i < n; ++i) text.push_back(alphabet[rng() % (std::size(alphabet) - 1)]);
        if (rng() % 4 == 0) text = u"<script>" + text;
        const auto tokens = tokenize(text, states[round % 6], u"script");
        ASSERT_EQ(span_fault(text, tokens), "") << ostrany::test::u8(text);
        ASSERT_EQ(span_fault(text, drive(text)), "") << ostrany::test::u8(text);
        for (std::size_t i = 1; i < tokens.size(); ++i)
            ASSERT_FALSE(tokens[i].type == token::character && tokens[i - 1].type == token::character);
    }
}

// The HTML installed on this machine, sniffed and decoded as the parser does.
TEST(TokenSpans, CoverRealPages) {
    int pages = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it("/usr/share/doc", fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        const auto ext = it->path().extension().string();
        if ((ext != ".html" && ext != ".htm") || !it->is_regular_file(ec)) continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        const std::string body = s.str();
        const auto enc = sniffer::sniff("", body);
        auto input = std::make_shared<html::input>(enc.name, enc.bom_length, body);
        const std::u16string text = *input->text;
        if (text.find(u'\0') != std::u16string::npos) continue;
        html::driver d(input);
        std::vector<token> tokens = d.all();
        ASSERT_EQ(span_fault(text, tokens), "") << it->path();
        ++pages;
    }
    if (pages == 0) GTEST_SKIP() << "no HTML pages under /usr/share/doc";
    std::cout << "pages tokenised: " << pages << "\n";
}

// Ten megabytes that keep one token open to the end are read once: one token, and the spans hold.
TEST(TokenSpans, PathologicalPagesInOnePass) {
    const std::size_t n = 10u << 20;
    {
        const std::u16string text = u"<!--" + std::u16string(n, u'x');
        const auto tokens = tokenize(text);
        ASSERT_EQ(tokens.size(), 2u);
        EXPECT_EQ(tokens[0].type, token::comment);
        EXPECT_EQ(tokens[0].data.size(), n);
        EXPECT_EQ(span_fault(text, tokens), "");
    }
    {
        const std::u16string text = u"<a href=\"" + std::u16string(n, u'x');
        const auto tokens = tokenize(text);
        ASSERT_EQ(tokens.size(), 1u);  // the unfinished tag is dropped: the end of file spans it
        EXPECT_EQ(span_fault(text, tokens), "");
    }
    {
        std::u16string text;
        for (int i = 0; i < 100000; ++i) text += u"<div class=a>";
        const auto tokens = drive(text);
        EXPECT_EQ(tokens.size(), 100001u);
        EXPECT_EQ(span_fault(text, tokens), "");
    }
    {
        const std::u16string text = u"<script>" + std::u16string(n / 4, u'<');  // many look-aheads
        EXPECT_EQ(span_fault(text, drive(text)), "");
    }
}
