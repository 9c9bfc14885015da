#include "libs.core/ads/tlds.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "tests/unit/support/error_of.hpp"

namespace {

std::string lookup(const ads::itlds& t, std::string_view host, std::string before = "unchanged") {
    t.registered_domain(host, before);
    return before;
}

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(PublicSuffixTree, BuiltInRulesFollowTheInstalledList) {
    auto t = tlds::tlds();
    struct row {
        const char* host;
        const char* want;
    };
    const std::vector<row> rows = {
        {"shop.example.com", "example.com"},
        {"example.com", "example.com"},
        {"shop.example.co.uk", "example.co.uk"},
        {"co.uk", ""},
        {"uk", ""},
        {"bl.uk", "bl.uk"},
        {"shop.bl.uk", "bl.uk"},
        {"b.kawasaki.jp", ""},
        {"a.b.kawasaki.jp", "a.b.kawasaki.jp"},
        {"shop.city.kawasaki.jp", "city.kawasaki.jp"},
        {"intranet.corp.local", "corp.local"},
        {"192.168.1.20", "1.20"},
        {"localhost", ""},
        {"shop.example.COM", "example.COM"},
        {"a..example.com.", "example.com"},
        {"..", ""},
        {"x.github.io", "x.github.io"},  // a rule of the list's private section
    };
    for (const auto& r : rows) EXPECT_EQ(lookup(*t, r.host), r.want) << r.host;
    EXPECT_EQ(lookup(*t, ""), "unchanged");
}

TEST(PublicSuffixTree, OnlyRealRulesArePublicSuffixes) {
    // "b.c" leads to the rule "a.b.c" but is no rule itself; "w" holds a wildcard and an exception.
    auto t = tlds::from_text("root(2:c(1:?b(1:a)),w(2:*,ok(1:!)))");
    EXPECT_EQ(lookup(*t, "x.b.c"), "b.c");
    EXPECT_EQ(lookup(*t, "b.c"), "b.c");
    EXPECT_EQ(lookup(*t, "a.b.c"), "");
    EXPECT_EQ(lookup(*t, "y.a.b.c"), "y.a.b.c");
    EXPECT_EQ(lookup(*t, "q.w"), "");
    EXPECT_EQ(lookup(*t, "r.q.w"), "r.q.w");
    EXPECT_EQ(lookup(*t, "ok.w"), "ok.w");
    EXPECT_EQ(lookup(*t, "s.ok.w"), "ok.w");
}

TEST(PublicSuffixTree, RulesTextErrors) {
    using ostrany::test::error_of;
    EXPECT_EQ(error_of([] { tlds::from_text(""); }), "tlds::tlds - domains string is empty");
    for (const char* bad : {"root(2:a)", "root(1:a", "root(x:a)", "root(1:a))", "root(0:)", "root(2:a,a)"})
        EXPECT_EQ(error_of([&] { tlds::from_text(bad); }), "tlds::tlds - cannot read tree of domains") << bad;
}

TEST(PublicSuffixTree, ProjectTestVectors) {
    const std::string dir = std::string(OSTRANY_TESTDATA_DIR) + "/publicsuffix/";
    const std::string list = read_all(dir + "public_suffix_list.dat");
    const std::string vectors = read_all(dir + "test_psl.txt");
    if (list.empty() || vectors.empty()) GTEST_SKIP() << "shared test data not found at " << dir;
    auto t = tlds::from_text(ads::psl_to_rules_text(list));
    const std::regex line(R"(^checkPublicSuffix\((null|'([^']*)'), (null|'([^']*)')\);)");
    int run = 0, left_out = 0;
    std::size_t pos = 0;
    while (pos < vectors.size()) {
        auto nl = vectors.find('\n', pos);
        const std::string l = vectors.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? vectors.size() : nl + 1;
        std::smatch m;
        if (!std::regex_search(l, m, line)) continue;
        if (m[1] == "null") continue;  // no host at all
        const std::string in = m[2];
        const std::string want = m[3] == "null" ? "" : std::string(m[4]);
        // This tree folds no case and converts no IDN; a leading dot is an empty label it drops.
        const bool upper = std::any_of(in.begin(), in.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
        const bool punycode = in.find("xn--") != std::string::npos;
        const bool dotted = in.starts_with('.') && in.find('.', 1) != std::string::npos;
        if (upper || punycode || dotted) {
            ++left_out;
            continue;
        }
        ++run;
        EXPECT_EQ(lookup(*t, in), want) << in;
    }
    EXPECT_GT(run, 60);
    std::printf("test_psl.txt: %d run, %d left out\n", run, left_out);
}

// Heap allocations made so far on this thread (alloc_count.cpp replaces operator new).
std::size_t allocation_count();

TEST(PublicSuffixTree, LookupAllocatesOnlyItsResult) {
    auto t = tlds::tlds();
    std::string out;
    out.reserve(256);
    const std::string long_host = std::string(200, 'a') + ".b.c.d.e.f.g.h.example.co.uk";
    for (const std::string& h : {std::string("www.shop.example.co.uk"), std::string("a..example.com."), long_host}) {
        const std::size_t before = allocation_count();
        t->registered_domain(h, out);
        EXPECT_EQ(allocation_count(), before) << h;
    }
    EXPECT_EQ(out, "example.co.uk");
}
