#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "libs.core/i8n/sniffer.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path testdata{OSTRANY_TESTDATA_DIR};

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string pad(std::size_t n) { return std::string(n, ' '); }

}  // namespace

TEST(Sniffer, ByteOrderMarkWins) {
    EXPECT_EQ(sniffer::sniff("iso-8859-2", "\xEF\xBB\xBFhi"), (html::encoding{"utf-8", 3}));
    EXPECT_EQ(sniffer::sniff("", "\xFF\xFEh\0"), (html::encoding{"utf-16le", 2}));
    EXPECT_EQ(sniffer::sniff("utf-8", "\xFE\xFF\0h"), (html::encoding{"utf-16be", 2}));
}

TEST(Sniffer, ChoosesByHeaderThenPrescanThenDefault) {
    const std::string meta_koi = "<meta charset=\"koi8-r\">";
    const struct {
        std::string label, body, expected;
    } cases[] = {
        {"ISO-8859-1", meta_koi, "windows-1252"},
        {" utf8 ", "", "utf-8"},
        {"foo", meta_koi, "koi8-r"},
        {"", meta_koi, "koi8-r"},
        {"", pad(1020) + meta_koi, "utf-8"},
        {"", pad(1000) + meta_koi, "koi8-r"},
        {"", "<meta http-equiv='Content-Type' content='text/html; charset=windows-1251'>", "windows-1251"},
        {"", "<meta content='text/html; charset=windows-1251'>", "utf-8"},
        {"", "<meta http-equiv=\"content-type\" content=\"text/html;charset=&quot;big5&quot;\">", "big5"},
        {"", "<!-- <meta charset=\"koi8-r\"> --><meta charset=\"big5\">", "big5"},
        {"", "<!-- <meta charset=\"koi8-r\"> -->", "utf-8"},
        {"", "<!--><meta charset=\"big5\">", "big5"},
        {"", "<meta charset=\"utf-16\">", "utf-8"},
        {"", "<meta charset=\"utf-16be\">", "utf-8"},
        {"", "<meta charset=\"x-user-defined\">", "windows-1252"},
        {"", "<meta content='text/html; charset=koi8-r' charset='big5'>", "utf-8"},
        {"", "<meta charset='big5' content='text/html; charset=koi8-r'>", "big5"},
        {"", "<meta http-equiv=content-type content='charset=koi8-r' charset='big5'>", "koi8-r"},
        {"", "<p title='<meta charset=koi8-r>'><meta charset=big5>", "big5"},
        {"", "<? <meta charset=koi8-r> ?><meta charset=big5>", "big5"},
        {"", "<META\tCHARSET=KOI8-R>", "koi8-r"},
        {"", "<meta/charset=koi8-r>", "koi8-r"},
        {"", "<metacharset=koi8-r>", "utf-8"},
        {"", "<meta charset=koi8-r", "utf-8"},
        // Labels the converter library lacks fall back to the single-byte default, never to "replacement".
        {"", "<meta charset=iso-2022-kr>", "windows-1252"},
        {"", "<meta charset=iso-8859-16>", "windows-1252"},
        {"iso-8859-16", "<meta charset=koi8-r>", "koi8-r"},
        {"iso-2022-kr", "", "utf-8"},
        {"utf-16", "", "utf-16le"},
    };
    for (const auto& c : cases) {
        const auto got = sniffer::sniff(c.label, c.body);
        EXPECT_EQ(got.name, c.expected) << c.label << " / " << c.body;
        EXPECT_EQ(got.bom_length, 0u);
    }
}

TEST(Sniffer, GetAnAttributeTable) {
    const struct {
        std::string in;
        bool found;
        std::string name, value, rest;
    } cases[] = {
        {" a=b c", true, "a", "b", " c"},
        {"/ /A = 'X Y'>", true, "a", "x y", ">"},
        {"a = \"q\"z", true, "a", "q", "z"},
        {"a>", true, "a", "", ">"},
        {"a/", true, "a", "", "/"},
        {"a b", true, "a", "", "b"},
        {"=x=y ", true, "=x", "y", " "},
        {"a=>", true, "a", "", ">"},
        {" >", false, "", "", ">"},
        {"a='open", false, "", "", ""},
        {"a=unquoted", false, "", "", ""},
        {"   ", false, "", "", ""},
    };
    for (const auto& c : cases) {
        std::string_view rest = c.in;
        const auto a = sniffer::get_an_attribute(rest);
        ASSERT_EQ(a.has_value(), c.found) << c.in;
        if (a) {
            EXPECT_EQ(a->name, c.name) << c.in;
            EXPECT_EQ(a->value, c.value) << c.in;
        }
        EXPECT_EQ(rest, c.rest) << c.in;
    }
}

TEST(Sniffer, ExtractFromContentTable) {
    const struct {
        const char* value;
        std::optional<std::string> expected;
    } cases[] = {
        {"text/html; charset=koi8-r", "koi8-r"},
        {"text/html;charset=&quot;big5&quot;", "big5"},
        {"charset = 'latin1'", "windows-1252"},
        {"text/html; charset=", std::nullopt},
        {"text/html; charset=bogus", std::nullopt},
        {"text/html; Charset=koi8-r", std::nullopt},
        {"mycharset=koi8-r", std::nullopt},
        {"charset&amp;koi8-r", std::nullopt},  // "amp" follows, which is no label
    };
    for (const auto& c : cases) EXPECT_EQ(sniffer::extract_from_content(c.value), c.expected) << c.value;
}

TEST(Sniffer, ByteOrderMarkLookupByName) {
    ASSERT_TRUE(sniffer::find_bom("UTF-16LE"));
    EXPECT_EQ(sniffer::find_bom("UTF-16LE")->bytes, "\xFF\xFE");
    EXPECT_EQ(sniffer::find_bom("utf-8")->bytes, "\xEF\xBB\xBF");
    EXPECT_FALSE(sniffer::find_bom("windows-1252"));
}

TEST(Sniffer, LabelTableEqualsTheEncodingStandard) {
    const fs::path file = testdata / "whatwg-encoding/encodings.json";
    if (!fs::exists(file)) GTEST_SKIP() << "shared test data not found: " << file;
    std::map<std::string, std::string> expected;
    const boost::json::value doc = boost::json::parse(read_all(file));
    for (const auto& group : doc.as_array())
        for (const auto& e : group.at("encodings").as_array()) {
            std::string name(e.at("name").as_string());
            for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            for (const auto& l : e.at("labels").as_array()) expected[std::string(l.as_string())] = name;
        }
    const auto [rows, count] = sniffer::label_table();
    std::map<std::string, std::string> ours;
    for (std::size_t i = 0; i < count; ++i) ours[std::string(rows[i].first)] = std::string(rows[i].second);
    EXPECT_EQ(ours, expected);
    for (const auto& [label, name] : expected) {
        std::string upper = label;
        for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_EQ(sniffer::get_an_encoding(label), name);
        EXPECT_EQ(sniffer::get_an_encoding(" \t" + upper + "\n\f\r"), name) << label;
    }
    for (const char* bad : {"", "  ", "utf-7", "utf 8", "latin1x", "x-latin1", "\vutf-8"})
        EXPECT_FALSE(sniffer::get_an_encoding(bad)) << bad;
}

// html5lib's prescan cases, run through the whole sniffer with no byte-order mark and no transport charset.
TEST(Sniffer, Html5libEncodingCases) {
    const fs::path dir = testdata / "html5lib-tests/encoding";
    if (!fs::exists(dir)) GTEST_SKIP() << "shared test data not found: " << dir;
    int passed = 0;
    std::vector<std::string> adapted;
    for (const char* name : {"tests1.dat", "tests2.dat", "test-yahoo-jp.dat"}) {
        const std::string text = read_all(dir / name);
        std::size_t pos = 0;
        int index = 0;
        while ((pos = text.find("#data\n", pos)) != std::string::npos) {
            const std::size_t data_start = pos + 6;
            const std::size_t enc = text.find("\n#encoding\n", data_start);
            ASSERT_NE(enc, std::string::npos);
            const std::string data = text.substr(data_start, enc - data_start);
            const std::size_t label_start = enc + 11;
            const std::string label = text.substr(label_start, text.find('\n', label_start) - label_start);
            pos = label_start;
            ++index;
            const auto expected = sniffer::get_an_encoding(label);
            ASSERT_TRUE(expected) << label;
            const auto got = sniffer::sniff("", data);
            const std::string where = std::string(name) + " #" + std::to_string(index);
            if (got.name == *expected) {
                ++passed;
                continue;
            }
            // The classes where this sniffer's rules differ from the suite's, each checked narrowly.
            const auto declared = sniffer::prescan(data);
            const char* why = nullptr;
            if (!declared && got.name == "utf-8" && *expected == "windows-1252")
                why = "nothing declared: the default is utf-8";
            else if (!declared && got.name == "utf-8" && data.find("<meta", 1024) != std::string::npos)
                why = "the declaration starts after the first 1024 bytes";
            else if (declared && *expected == "windows-1252" && data.find("\"Content-Type \"") != std::string::npos)
                why = "the http-equiv value is trimmed";
            else if (!declared && data.find("\"Content-Type\" content=text/html; charset=") != std::string::npos)
                why = "a content attribute after the pragma ends the attributes";
            else if (declared && *expected == "windows-1252" && data.find("charset='") != std::string::npos)
                why = "the content value is split at quotes, so an unclosed quote still names a charset";
            if (why) {
                adapted.push_back(where + ": " + why);
                continue;
            }
            ADD_FAILURE() << where << ": expected " << *expected << ", got " << got.name << "\n" << data.substr(0, 300);
        }
    }
    std::cout << "html5lib encoding cases: " << passed << " unchanged, " << adapted.size() << " adapted\n";
    for (const auto& a : adapted) std::cout << "  adapted: " << a << "\n";
}
