// With an adapter that changes nothing, a page whose bytes are valid in its encoding comes back
// byte for byte: fixtures in several encodings, real pages, and every input of html5lib's tokenizer suite.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "libs.core/i8n/codec.hpp"
#include "libs.core/i8n/sniffer.hpp"
#include "tests/unit/src/libs.core/html/adapters.hpp"
#include "tests/unit/src/libs.core/html/tokens.hpp"
#include "tests/unit/support/error_of.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;
using html::token;
using ostrany::test::error_of;
using ostrany::test::parse_page;
using ostrany::test::recording_adapter;

namespace {

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

const fs::path fixtures = fs::path(OSTRANY_SOURCE_DIR) / "tests/fixtures/html";

// True when decoding and encoding the body again gives its bytes: every byte is valid in the encoding.
bool round_trips(const html::encoding& enc, const std::string& body) {
    auto codec = i8n::codec_factory::create(enc.name);
    const std::size_t bom = static_cast<std::size_t>(enc.bom_length);
    const auto text = codec->decode(body.data() + bom, body.size() - bom);
    return *codec->encode(text->data(), text->size()) == body.substr(bom) &&
           text->find(u'\0') == std::u16string::npos;
}

}  // namespace

TEST(Identity, FixturesInTheirOwnEncodings) {
    const struct {
        const char* file;
        const char* encoding;
        std::uint64_t bom;
    } cases[] = {
        {"utf-8.html", "utf-8", 0},
        {"utf-8-bom.html", "utf-8", 3},
        {"windows-1251.html", "windows-1251", 0},
        {"shift_jis.html", "shift_jis", 0},
        {"utf-16le-bom.html", "utf-16le", 2},
    };
    for (const auto& c : cases) {
        const std::string body = read_all(fixtures / c.file);
        ASSERT_FALSE(body.empty()) << c.file;
        const auto enc = sniffer::sniff("", body);
        EXPECT_EQ(enc.name, c.encoding) << c.file;
        EXPECT_EQ(enc.bom_length, c.bom) << c.file;
        auto a = std::make_shared<recording_adapter>();
        const auto r = parse_page(a, body);
        EXPECT_FALSE(r.modified) << c.file;
        EXPECT_EQ(*r.body, body) << c.file;
        // The raw-text elements of the fixture reached the adapter as text.
        int raw = 0;
        for (std::size_t i = 1; i < a->seen.size(); ++i)
            if (a->seen[i - 1].type == token::start_tag && a->seen[i].type == token::character &&
                (a->seen[i - 1].name == u"title" || a->seen[i - 1].name == u"script" ||
                 a->seen[i - 1].name == u"style" || a->seen[i - 1].name == u"textarea" ||
                 a->seen[i - 1].name == u"noscript"))
                ++raw;
        EXPECT_EQ(raw, 5) << c.file;
    }
}

// A changed tag comes back in the page's encoding, the rest of the page untouched.
TEST(Identity, ChangedTagIsReencodedInEachFixtureEncoding) {
    for (const char* file : {"utf-8.html", "utf-8-bom.html", "windows-1251.html", "shift_jis.html", "utf-16le-bom.html"}) {
        const std::string body = read_all(fixtures / file);
        auto a = std::make_shared<recording_adapter>();
        a->change = [](token& t) {
            if (t.type != token::start_tag || t.name != u"p") return false;
            t.attributes.emplace_back(u"style", u"display:none;");
            return true;
        };
        const auto r = parse_page(a, body);
        ASSERT_TRUE(r.modified) << file;
        const auto enc = sniffer::sniff("", body);
        EXPECT_EQ(r.encoding, enc.name);
        auto codec = i8n::codec_factory::create(enc.name);
        const std::size_t bom = static_cast<std::size_t>(enc.bom_length);
        ASSERT_EQ(r.body->substr(0, bom), body.substr(0, bom)) << file;
        std::u16string expected = *codec->decode(body.data() + bom, body.size() - bom);
        const std::u16string old_tag = u"<p id='x' title=\"a 'quoted' value\">";
        const auto at = expected.find(old_tag);
        ASSERT_NE(at, std::u16string::npos) << file;
        expected.replace(at, old_tag.size(), u"<p id=\"x\" title=\"a 'quoted' value\" style=\"display:none;\">");
        EXPECT_EQ(*r.body, body.substr(0, bom) + *codec->encode(expected.data(), expected.size())) << file;
    }
}

TEST(Identity, RealPages) {
    int identical = 0, invalid = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it("/usr/share/doc", fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        const auto ext = it->path().extension().string();
        if ((ext != ".html" && ext != ".htm") || !it->is_regular_file(ec)) continue;
        const std::string body = read_all(it->path());
        if (body.empty()) continue;
        if (!round_trips(sniffer::sniff("", body), body)) {
            ++invalid;
            continue;
        }
        const auto r = parse_page(std::make_shared<recording_adapter>(), body);
        ASSERT_EQ(*r.body, body) << it->path();
        ++identical;
    }
    if (identical == 0) GTEST_SKIP() << "no HTML pages under /usr/share/doc";
    std::cout << "pages written back byte-identical: " << identical << "; left out with bytes invalid in their encoding: "
              << invalid << "\n";
}

// Every tokenizer-suite input that is valid UTF-8 comes back unchanged, those holding U+0000 included.
TEST(Identity, Html5libTokenizerInputs) {
    const fs::path suite = fs::path(OSTRANY_TESTDATA_DIR) / "html5lib-tests/tokenizer";
    if (!fs::is_directory(suite)) GTEST_SKIP() << "html5lib-tests/tokenizer not found under " << suite;
    int identical = 0, nul = 0, not_utf8 = 0;
    for (const auto& f : fs::directory_iterator(suite)) {
        if (f.path().extension() != ".test") continue;
        const json::value doc = json::parse(read_all(f.path()));
        const auto& tests = doc.as_object().contains("tests") ? doc.at("tests").as_array() : doc.at("xmlViolationTests").as_array();
        for (const auto& c : tests) {
            const auto& o = c.as_object();
            std::string body(o.at("input").as_string());
            if (o.contains("doubleEscaped") && o.at("doubleEscaped").as_bool()) {
                // "\\uXXXX" escapes: kept where they give valid UTF-8, left out for lone surrogates.
                std::u16string text = ostrany::test::u16(body), plain;
                for (std::size_t i = 0; i < text.size(); ++i) {
                    if (text[i] == u'\\' && i + 5 < text.size() && text[i + 1] == u'u') {
                        plain.push_back(static_cast<char16_t>(std::stoul(ostrany::test::u8(text.substr(i + 2, 4)), nullptr, 16)));
                        i += 5;
                    } else {
                        plain.push_back(text[i]);
                    }
                }
                if (!i8n::utf16_to_utf8(plain.data(), plain.size(), body)) {
                    ++not_utf8;
                    continue;
                }
            }
            if (body.empty()) continue;
            std::u16string text;
            ASSERT_TRUE(i8n::utf8_to_utf16(body.data(), body.size(), text));
            if (text.find(u'\0') != std::u16string::npos) ++nul;
            // Each input is given from the data state and from inside a script, the suite's usual states.
            for (const std::string& page : {body, "<script>" + body}) {
                const auto r = parse_page(std::make_shared<recording_adapter>(), page, "utf-8");
                ASSERT_EQ(*r.body, page) << f.path().filename() << ": " << page;
            }
            ++identical;
        }
    }
    std::cout << "inputs written back byte-identical: " << identical << "; of them holding U+0000: " << nul
              << "; holding lone surrogates (not UTF-8), left out: " << not_utf8 << "\n";
    EXPECT_GT(nul, 0);
    EXPECT_EQ(not_utf8, 4);
}
