// Canonicalisation and expressions against the published tables.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "services/gsb/v4/canonical.hpp"
#include "services/gsb/v4/database.hpp"

namespace {

namespace json = boost::json;

const std::string tables = OSTRANY_TESTDATA_DIR "/safebrowsing/";

// The published tables come from the shared peer data beside the project.
#define SKIP_WITHOUT_TESTDATA() \
    if (!std::ifstream(tables + "expressions.json")) GTEST_SKIP() << "shared test data not found: " << tables

json::value load(const std::string& name) {
    std::ifstream in(tables + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return json::parse(ss.str());
}

std::string from_hex(std::string_view h) {
    std::string out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
    return out;
}

std::string hex(const gsb::v4::digest& d, std::size_t bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i) {
        out += digits[d[i] >> 4];
        out += digits[d[i] & 15];
    }
    return out;
}

std::string canonical(std::string_view url) {
    gsb::v4::canonical_url c;
    std::string why;
    if (!gsb::v4::canonicalize(url, c, why)) return "error: " + why;
    return c.text();
}

TEST(Canonicalize, PublishedTables) {
    SKIP_WITHOUT_TESTDATA();
    for (const char* file : {"canonicalization.json", "canonicalization-supplementary.json"}) {
        const auto table = load(file);
        ASSERT_FALSE(table.as_array().empty()) << file;
        for (const auto& row : table.as_array()) {
            const auto& o = row.as_object();
            const std::string input = o.contains("input_hex") ? from_hex(o.at("input_hex").as_string())
                                                              : std::string(o.at("input").as_string());
            EXPECT_EQ(canonical(input), std::string(o.at("canonical").as_string())) << file << ": " << input;
        }
    }
}

TEST(Canonicalize, UnusableUrlsAreErrors) {
    for (const char* url : {"", "   ", "\t\r\n", "#fragment", "http://", "http:///path", "http://.../", "http://[::1/"}) {
        gsb::v4::canonical_url c;
        std::string why;
        EXPECT_FALSE(gsb::v4::canonicalize(url, c, why)) << url;
        EXPECT_FALSE(why.empty()) << url;
    }
}

TEST(Canonicalize, UserInfoAndBracketedAddresses) {
    EXPECT_EQ(canonical("http://user:secret@Evil.Test:8080/a"), "http://evil.test/a");
    EXPECT_EQ(canonical("http://[::1]:8080/x"), "http://[::1]/x");
    EXPECT_EQ(canonical("http://1.2.3.256/"), "http://1.2.3.256/");  // no address: a name
    EXPECT_EQ(canonical("http://0x100000000/"), "http://0x100000000/");
}

TEST(Expressions, PublishedSetsAndLimits) {
    SKIP_WITHOUT_TESTDATA();
    const auto doc = load("expressions.json");
    for (const auto& row : doc.at("expressions").as_array()) {
        gsb::v4::canonical_url c;
        std::string why;
        const std::string url(row.at("url").as_string());
        ASSERT_TRUE(gsb::v4::canonicalize(url, c, why)) << url;
        auto got = gsb::v4::expressions(c);
        std::vector<std::string> want;
        for (const auto& e : row.at("expressions").as_array()) want.emplace_back(e.as_string());
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << url;
    }
    gsb::v4::canonical_url c;
    std::string why;
    ASSERT_TRUE(gsb::v4::canonicalize("http://a.b.c.d.e.f.g/1/2/3/4/5/6.html?q=1", c, why));
    const auto many = gsb::v4::expressions(c);
    EXPECT_EQ(many.size(), 30u);
    EXPECT_EQ(many.front(), "a.b.c.d.e.f.g/1/2/3/4/5/6.html?q=1");
    EXPECT_EQ(std::count(many.begin(), many.end(), "f.g/1/2/3/"), 1);
    EXPECT_EQ(std::count(many.begin(), many.end(), "f.g/1/2/3/4/"), 0);
}

TEST(Expressions, PublishedHashPrefixes) {
    SKIP_WITHOUT_TESTDATA();
    const auto doc = load("expressions.json");
    for (const auto& row : doc.at("hash_prefixes").as_array()) {
        std::string input;
        if (row.as_object().contains("input")) {
            input = std::string(row.at("input").as_string());
        } else {
            const auto& r = row.at("input_repeat");
            input.assign(static_cast<std::size_t>(r.at("count").as_int64()), r.at("char").as_string()[0]);
        }
        const auto d = gsb::v4::sha256(input);
        const auto bits = static_cast<std::size_t>(row.at("prefix_bits").as_int64());
        EXPECT_EQ(hex(d, bits / 8), std::string(row.at("prefix").as_string()));
        if (row.as_object().contains("sha256")) {
            EXPECT_EQ(hex(d, 32), std::string(row.at("sha256").as_string()));
        }
    }
}

}  // namespace
