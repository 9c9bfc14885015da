#include "libs.core/ads/rules.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ab = ads::block;

namespace {

std::optional<ab::filter> full(std::string line) {
    if (ab::prepare_line(line) == ab::line_kind::skipped) return std::nullopt;
    return ab::parse_filter(line, ab::known_option_names());
}

std::optional<ab::expression_info> pre(std::string line) {
    if (ab::prepare_line(line) == ab::line_kind::skipped) return std::nullopt;
    return ab::parse_expression(line, 0, ab::known_option_names());
}

}  // namespace

TEST(LinePreparation, KindsOfLines) {
    struct row {
        std::string line;
        ab::line_kind kind;
        std::string prepared;
    };
    const std::vector<row> rows = {
        {"", ab::line_kind::skipped, ""},
        {"\r", ab::line_kind::skipped, ""},
        {"[Adblock Plus 2.0]", ab::line_kind::skipped, ""},
        {"x[Adblock Plus 2.0]", ab::line_kind::skipped, ""},
        {"[adblock plus 2.0]", ab::line_kind::block, "[adblock%20plus%202.0]"},
        {"! comment", ab::line_kind::skipped, ""},
        {"||[::]1", ab::line_kind::skipped, ""},
        {"|[::]", ab::line_kind::block, "|[::]"},
        {"example.com##.ad", ab::line_kind::skipped, ""},
        {"##.ad", ab::line_kind::skipped, ""},
        {"example.com#@#.banner", ab::line_kind::skipped, ""},
        {"example.com#?#.ad:has(x)", ab::line_kind::skipped, ""},
        {"example.com#$#abort-on-property-read x", ab::line_kind::skipped, ""},
        {"example.com#%#window.x=1", ab::line_kind::skipped, ""},
        {"a#b", ab::line_kind::block, "a#b"},
        {"@@||Example.COM^$Third-Party\r", ab::line_kind::exception, "||example.com^$third-party"},
        {"BANNER$Script\r\r", ab::line_kind::block, "banner$script\r"},
        // In the form of the lower-cased canonical URL it is matched against: raw non-ASCII bytes and
        // other escapes as escapes, unreserved escapes decoded, host entries as A-labels.
        {"/Caf\xC3\x89/", ab::line_kind::block, "/caf%c3%89/"},
        {"/bu%7Euser/*%2F|", ab::line_kind::block, "/bu~user/*%2f|"},
        {"||Caf\xC3\xA9.test^$domain=CAF\xC3\x89.test|~x.caf\xC3\xA9.test,third-party", ab::line_kind::block,
         "||xn--caf-dma.test^$domain=xn--caf-dma.test|~x.xn--caf-dma.test,third-party"},
        {"@@||caf\xC3\xA9.test/a%2e%7e$image", ab::line_kind::exception, "||xn--caf-dma.test/a.~$image"},
    };
    for (const auto& r : rows) {
        std::string line = r.line;
        EXPECT_EQ(ab::prepare_line(line), r.kind) << r.line;
        if (r.kind != ab::line_kind::skipped) {
            EXPECT_EQ(line, r.prepared) << r.line;
        }
    }
}

TEST(LinePreparation, NotesWhatCannotMatch) {
    std::string line = "||x\xE2\x80\x8Dy.test^$domain=a.test|b\xE2\x80\x8D\xE2\x80\x8D" "c.test";
    ab::line_notes notes;
    ASSERT_EQ(ab::prepare_line(line, &notes), ab::line_kind::block);
    EXPECT_EQ(notes.bad_hosts, (std::vector<std::string>{"x\xE2\x80\x8Dy.test", "b\xE2\x80\x8D\xE2\x80\x8D" "c.test"}));
    EXPECT_TRUE(notes.dead.empty());
    // Kept as written: they match no host, and dropping one would widen the rule.
    EXPECT_EQ(line, "||x\xE2\x80\x8Dy.test^$domain=a.test|b\xE2\x80\x8D\xE2\x80\x8D" "c.test");
    line = "/a%zz/";
    ab::line_notes dead;
    ASSERT_EQ(ab::prepare_line(line, &dead), ab::line_kind::block);
    EXPECT_FALSE(dead.dead.empty());
    // The lazy second reading gives the same line as the first.
    std::string again = "@@||Caf\xC3\xA9.test/%7E";
    std::string first = again;
    ab::prepare_line(first);
    ab::prepare_accepted_line(again);
    EXPECT_EQ(again, first);
}

TEST(RuleParsing, FieldsOfParsedRules) {
    struct row {
        std::string line;
        std::string text;
        std::uint32_t flags;
        std::string detail;
    };
    using enum ab::filter_flags;
    const std::vector<row> rows = {
        {"@@||example.com^$third-party",
         "^(?:https?://)?(?:www\\.)?(?:[-a-zA-Z0-9._]+\\.)?example\\.com(?:[^-a-zA-Z0-9.%]|$)", domain_anchor,
         "||example.com^"},
        {"||ads.example.com", "ads.example.com", plain | domain_anchor, "||ads.example.com"},
        {"*/banner/*", "/banner/", plain, "/banner/"},
        {"/ads/*/img|", "/ads/.*/img$", end_anchor, "/ads/*/img|"},
        {"|http://x.com/a^", "^http://x\\.com/a(?:[^-a-zA-Z0-9.%]|$)", start_anchor, "|http://x.com/a^"},
        {"|", "", plain | start_anchor, "|"},
        {"||", "", plain | domain_anchor, "||"},
        {"*", ".*", 0, "*"},
        {"***", ".*.*.*", 0, "***"},
        {"a|", "a", plain | end_anchor, "a|"},
        {"|a|", "a", plain | start_anchor | end_anchor, "|a|"},
        {"|*ads*|", "^.*ads.*$", start_anchor | end_anchor, "|*ads*|"},
    };
    for (const auto& r : rows) {
        std::string line = r.line;
        ASSERT_NE(ab::prepare_line(line), ab::line_kind::skipped) << r.line;
        auto f = ab::parse_filter(line, ab::known_option_names());
        ASSERT_TRUE(f) << r.line;
        EXPECT_EQ(f->text, r.text) << r.line;
        EXPECT_EQ(f->flags, r.flags) << r.line;
        EXPECT_EQ(f->detail, r.detail) << r.line;
        EXPECT_EQ(f->regex != nullptr, (r.flags & plain) == 0) << r.line;
    }
}

TEST(RuleParsing, OptionsAndTheirTriStates) {
    auto f = full("foo$script,~script");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->script, ab::negated);
    EXPECT_EQ(f->image, ab::not_given);

    f = full("foo$image=x");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->image, ab::given);
    EXPECT_EQ(f->text, "foo");

    f = full("foo$ image , ");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->image, ab::given);

    f = full("foo$domain=");
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->include_domains.empty());
    EXPECT_TRUE(f->exclude_domains.empty());

    f = full("foo$domain=A.com|~b.com| |~");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->include_domains, (std::vector<std::string>{"a.com"}));
    EXPECT_EQ(f->exclude_domains, (std::vector<std::string>{"b.com", ""}));

    f = full("foo$domain=a.com,domain=~c.com");
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->include_domains.empty());
    EXPECT_EQ(f->exclude_domains, (std::vector<std::string>{"c.com"}));

    f = full("x$object-subrequest,~object,stylesheet,~subdocument,xmlhttprequest,thirdparty");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->object_subrequest, ab::given);
    EXPECT_EQ(f->object, ab::negated);
    EXPECT_EQ(f->stylesheet, ab::given);
    EXPECT_EQ(f->subdocument, ab::negated);
    EXPECT_EQ(f->xmlhttprequest, ab::given);
    EXPECT_EQ(f->third_party, ab::given);

    f = full("x$~object_subrequest,~third-party,~xmlhttprequest,~stylesheet,subdocument,object,~image");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->object_subrequest, ab::negated);
    EXPECT_EQ(f->third_party, ab::negated);
    EXPECT_EQ(f->xmlhttprequest, ab::negated);
    EXPECT_EQ(f->stylesheet, ab::negated);
    EXPECT_EQ(f->subdocument, ab::given);
    EXPECT_EQ(f->object, ab::given);
    EXPECT_EQ(f->image, ab::negated);

    auto upper = full("BANNER$Script");
    auto lower = full("banner$script");
    ASSERT_TRUE(upper && lower);
    EXPECT_EQ(upper->text, lower->text);
    EXPECT_EQ(upper->script, ab::given);
}

TEST(RuleParsing, RejectedLines) {
    for (std::string line : {"foo$popup", "foo$image,match-case", "foo$~domain=a.com", "foo$redirect=noop.js",
                             "@@foo$document", "$third-party", "$", "@@"}) {
        EXPECT_FALSE(pre(line)) << line;
        std::string prepared = line;
        ab::prepare_line(prepared);
        if (!prepared.empty() && prepared.front() != '$') {
            EXPECT_FALSE(full(line)) << line;
        }
    }
    // The full parse does not reject an empty pattern; the pre-parse keeps such lines out.
    EXPECT_TRUE(ab::parse_filter("$image", ab::known_option_names()));
    EXPECT_TRUE(pre("foo$"));
}

TEST(ListReading, WhatAListCheckCountsOfEachLine) {
    using r = ab::line_reading;
    const std::pair<std::string, r> rows[] = {
        {"", r::nothing},
        {"  \t\r", r::nothing},
        {"! comment with blanks", r::nothing},
        {"[Adblock Plus 2.0]", r::nothing},
        {"||ads.example^", r::rule},
        {"@@||good.example^$script,domain=a.example|~b.example", r::rule},
        {"/banner/*\r", r::rule},
        {"example.com##.ad", r::rule},
        {"example.com#@#.ad box", r::rule},
        {"||a.example^$popup", r::unsupported},
        {"||b\xc3\xbc.example^", r::rule},
        {"||b\xfc.example^", r::unreadable},      // Latin-1, not UTF-8
        {"||b\xc0\xaf.example^", r::unreadable},  // an overlong form
        {"||b\xed\xa0\x80.example^", r::unreadable},  // a surrogate
        {"||b\xe2\x82", r::unreadable},           // cut inside a character
        {std::string("||a\0b", 5), r::unreadable},
        {"\x1b[0m", r::unreadable},
        {"<p>Not found on this server.</p>", r::unreadable},
        {"$script", r::unreadable},
    };
    for (const auto& [line, want] : rows) EXPECT_EQ(ab::read_list_line(line), want) << line;
}

TEST(RuleParsing, KeysAreTheWindowsOfLongPieces) {
    auto e = pre("||example.com^");
    ASSERT_TRUE(e);
    std::set<std::uint64_t> want;
    const std::string s = "example.com";
    for (std::size_t i = 0; i + 8 <= s.size(); ++i) want.insert(ab::window_hash(s.data() + i));
    EXPECT_EQ(e->keys, want);
    EXPECT_EQ(e->keys.size(), 4u);
    EXPECT_EQ(e->pattern, "||example.com^");

    e = pre("/ads/*/img|");
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->keys.empty());

    // Runs of separators cut once; a trailing end anchor is no part of a key.
    e = pre("|abcdefgh**^^abcdefgh|");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->keys, (std::set<std::uint64_t>{ab::window_hash("abcdefgh")}));

    e = ab::parse_expression("abcdefg", 42, ab::known_option_names());
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->keys.empty());
    EXPECT_EQ(e->offset, 42u);
}

TEST(WindowHash, SignedBytesAndRolling) {
    EXPECT_EQ(ab::window_hash("\0\0\0\0\0\0\0\x01"), 1u);
    EXPECT_EQ(ab::window_hash("\x01\0\0\0\0\0\0\0"), ab::hash_pow7);
    // 0xFF counts as -1.
    EXPECT_EQ(ab::window_hash("\0\0\0\0\0\0\0\xFF"), static_cast<std::uint64_t>(-1));
    EXPECT_EQ(ab::window_hash("\0\0\0\0\0\0\xFF\0"), static_cast<std::uint64_t>(-127));
    const std::string s = "http://\x80\xFFwww.example.com/some/path\xC3\xA9";
    std::uint64_t h = ab::window_hash(s.data());
    for (std::size_t i = 1; i + 8 <= s.size(); ++i) {
        h = ab::roll_hash(h, s[i - 1], s[i + 7]);
        EXPECT_EQ(h, ab::window_hash(s.data() + i)) << i;
    }
}

TEST(RuleParsing, ExpressionsCompileWithTheEngineAndOnlyOnce) {
    auto f = full("||example.com^");
    ASSERT_TRUE(f && f->regex);
    EXPECT_FALSE(f->regex->compiled());
    const re2::RE2* re = f->regex->get();
    ASSERT_NE(re, nullptr);
    EXPECT_TRUE(f->regex->compiled());
    EXPECT_EQ(f->regex->get(), re);
    EXPECT_TRUE(re2::RE2::PartialMatch("HTTPS://www.Sub.EXAMPLE.com/a", *re));
    EXPECT_FALSE(re2::RE2::PartialMatch("http://notexample.com/", *re));
    EXPECT_TRUE(re2::RE2::PartialMatch("http://example.com", *re));  // "^" matches at the end too

    // Every special character of the expression grammar is escaped; "]" "/" ":" "&" "=" "-" stay.
    EXPECT_EQ(ab::make_expression("x.{}()\\+?|$y^]/:&=-", 0),
              "x\\.\\{\\}\\(\\)\\\\\\+\\?\\|\\$y(?:[^-a-zA-Z0-9.%]|$)]/:&=-");

    // A bracket the pattern leaves open is literal; "]" alone compiles as well.
    for (std::string line : {"a[b^", "a]b^", "/x{2}^"}) {
        auto g = full(line);
        ASSERT_TRUE(g && g->regex) << line;
        EXPECT_NE(g->regex->get(), nullptr) << line;
    }
}

TEST(RuleParsing, SnapshotListsParseWithoutFailure) {
    const std::string dir = std::string(OSTRANY_TESTDATA_DIR) + "/adblock/easylist/";
    std::ifstream probe(dir + "easylist.txt");
    if (!probe) GTEST_SKIP() << "shared test data not found at " << dir;
    for (const char* name : {"easylist.txt", "easyprivacy.txt"}) {
        std::ifstream in(dir + name, std::ios::binary);
        ASSERT_TRUE(in) << name;
        std::size_t accepted = 0, rejected = 0, skipped = 0, lines = 0;
        std::string line;
        while (std::getline(in, line)) {
            ++lines;
            std::string raw = line;
            if (ab::prepare_line(line) == ab::line_kind::skipped) {
                ++skipped;
                continue;
            }
            auto e = ab::parse_expression(line, 0, ab::known_option_names());
            if (!e) {
                ++rejected;
                continue;
            }
            ++accepted;
            // A line the pre-parse accepts is accepted by the full parse of the re-read line.
            ab::prepare_accepted_line(raw);
            auto f = ab::parse_filter(raw, ab::known_option_names());
            ASSERT_TRUE(f) << line;
            if (f->regex) {
                ASSERT_FALSE(f->text.empty());
            }
        }
        EXPECT_EQ(accepted + rejected + skipped, lines);
        EXPECT_GT(accepted, 1000u) << name;
        std::printf("%s: %zu lines, %zu accepted, %zu rejected, %zu skipped\n", name, lines, accepted, rejected,
                    skipped);
    }
}
