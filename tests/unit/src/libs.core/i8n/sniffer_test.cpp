#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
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

// The html5lib prescan cases where this sniffer's rules and the suite's expectations part, each pinned by
// its file and case number: what the suite expects, what this sniffer gives and the rule that decides.
struct deviation {
    const char* file;
    int index;
    const char* suite;
    const char* ours;
    const char* why;
};

constexpr const char* no_declaration = "nothing declared: the default is utf-8";
constexpr const char* late = "the declaration starts after the first 1024 bytes";
constexpr const char* trimmed = "the http-equiv value is trimmed";
constexpr const char* content_ends = "a content attribute after the pragma ends the attributes";
constexpr const char* split_at_quotes = "the content value is split at quotes, so an unclosed quote still names a charset";

const deviation deviations[] = {
    {"tests1.dat", 1, "windows-1252", "utf-8", no_declaration},
    {"tests1.dat", 7, "windows-1252", "utf-8", no_declaration},
    {"tests1.dat", 10, "iso-8859-2", "utf-8", content_ends},
    {"tests1.dat", 11, "windows-1252", "utf-8", no_declaration},
    {"tests1.dat", 12, "windows-1252", "iso-8859-2", trimmed},
    {"tests1.dat", 13, "windows-1252", "iso-8859-2", trimmed},
    {"tests1.dat", 14, "windows-1252", "utf-8", no_declaration},
    {"tests1.dat", 15, "windows-1252", "utf-8", no_declaration},
    {"tests1.dat", 16, "windows-1252", "utf-8", no_declaration},
    {"tests1.dat", 17, "windows-1252", "utf-8", no_declaration},
    {"tests1.dat", 18, "windows-1252", "utf-8", no_declaration},
    {"tests1.dat", 19, "windows-1252", "utf-8", no_declaration},
    {"tests1.dat", 20, "windows-1252", "utf-8", no_declaration},
    {"tests1.dat", 21, "windows-1252", "utf-8", no_declaration},
    {"tests1.dat", 25, "windows-1252", "utf-8", no_declaration},
    {"tests1.dat", 26, "windows-1252", "utf-8", no_declaration},
    {"tests1.dat", 29, "windows-1252", "utf-8", no_declaration},
    {"tests1.dat", 30, "windows-1252", "utf-8", no_declaration},
    {"tests1.dat", 31, "windows-1252", "utf-8", no_declaration},
    {"tests1.dat", 34, "windows-1252", "utf-8", no_declaration},
    {"tests1.dat", 35, "windows-1252", "utf-8", no_declaration},
    {"tests1.dat", 36, "windows-1252", "utf-8", no_declaration},
    {"tests1.dat", 48, "iso-8859-2", "utf-8", late},
    {"tests1.dat", 49, "iso-8859-2", "utf-8", late},
    {"tests1.dat", 50, "iso-8859-2", "utf-8", late},
    {"tests1.dat", 51, "iso-8859-2", "utf-8", late},
    {"tests1.dat", 52, "iso-8859-2", "utf-8", late},
    {"tests1.dat", 53, "iso-8859-2", "utf-8", late},
    {"tests1.dat", 54, "iso-8859-2", "utf-8", late},
    {"tests2.dat", 1, "windows-1252", "utf-8", no_declaration},
    {"tests2.dat", 2, "windows-1252", "utf-8", no_declaration},
    {"tests2.dat", 3, "windows-1252", "utf-8", no_declaration},
    {"tests2.dat", 4, "windows-1252", "utf-8", no_declaration},
    {"tests2.dat", 5, "windows-1252", "utf-8", no_declaration},
    {"tests2.dat", 9, "windows-1252", "utf-8", no_declaration},
    {"tests2.dat", 10, "windows-1252", "utf-8", no_declaration},
    {"tests2.dat", 12, "windows-1252", "utf-8", split_at_quotes},
    {"tests2.dat", 13, "windows-1252", "utf-8", no_declaration},
    {"tests2.dat", 14, "windows-1252", "utf-8", no_declaration},
    {"tests2.dat", 16, "windows-1252", "utf-8", no_declaration},
};

// html5lib's prescan cases, run through the whole sniffer with no byte-order mark and no transport charset:
// each gives the suite's encoding, or exactly the pinned deviation.
TEST(Sniffer, Html5libEncodingCases) {
    const fs::path dir = testdata / "html5lib-tests/encoding";
    if (!fs::exists(dir)) GTEST_SKIP() << "shared test data not found: " << dir;
    int passed = 0;
    std::set<std::pair<std::string, int>> deviated;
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
            const deviation* pinned = nullptr;
            for (const auto& d : deviations)
                if (name == std::string_view(d.file) && index == d.index) pinned = &d;
            if (!pinned) {
                EXPECT_EQ(got.name, *expected) << where << "\n" << data.substr(0, 300);
                if (got.name == *expected) ++passed;
                continue;
            }
            deviated.emplace(name, index);
            EXPECT_EQ(*expected, pinned->suite) << where << ": the suite's expectation changed";
            EXPECT_EQ(got.name, pinned->ours) << where << " (" << pinned->why << ")\n" << data.substr(0, 300);
        }
    }
    EXPECT_EQ(deviated.size(), std::size(deviations)) << "a pinned case is no longer in the suite";
    std::cout << "html5lib encoding cases: " << passed << " as the suite states, " << deviated.size()
              << " pinned deviations\n";
}
