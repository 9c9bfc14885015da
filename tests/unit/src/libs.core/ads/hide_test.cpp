#include "tests/unit/support/temp_dir.hpp"
#include "libs.core/ads/hide.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "tests/unit/support/error_of.hpp"
#include "tests/unit/support/unprivileged.hpp"

namespace ah = ads::hide;
namespace fs = std::filesystem;
using ostrany::test::error_of;

namespace {

using ostrany::test::temp_dir;

std::shared_ptr<ah::iengine> engine_of(const temp_dir& d, const std::string& text, const std::string& id = "list") {
    static unsigned n = 0;
    return adb::hide::engine_factory({id, d.write("easylist" + std::to_string(++n), text)});
}

flt::htm::element elem(std::vector<std::string> ids, std::vector<std::string> classes) {
    flt::htm::element e;
    e.tag = "div";
    e.ids = std::move(ids);
    e.classes = std::move(classes);
    return e;
}

// The rule line that hides `e` on `host`, "" when it is not hidden.
std::string hidden_by(const ah::iengine& engine, const std::string& host, const flt::htm::element& e) {
    ah::answer a;
    engine.check(a, host, e);
    if (a.list.empty()) {
        EXPECT_TRUE(a.detail.empty());
        return "";
    }
    EXPECT_EQ(a.detail.rfind(a.list + ":", 0), 0u) << a.detail;
    return a.detail.substr(a.list.size() + 1);
}

}  // namespace

TEST(HideHash, MultipliesBy101AndAddsSignedBytes) {
    EXPECT_EQ(ah::selector_hash(""), 0u);
    EXPECT_EQ(ah::selector_hash("a"), 97u);
    EXPECT_EQ(ah::selector_hash("ab"), 97u * 101u + 98u);
    // A byte above 0x7f counts as negative.
    EXPECT_EQ(ah::selector_hash("\xff"), static_cast<std::uint64_t>(-1));
    EXPECT_EQ(ah::selector_hash("a\x80"), 97u * 101u - 128u);
}

struct hide_case {
    const char* rule;
    const char* host;
    std::vector<std::string> ids;
    std::vector<std::string> classes;
    bool hidden;
};

class HideRuleForms : public ::testing::TestWithParam<hide_case> {};

TEST_P(HideRuleForms, HidesOnlyWhereTheRuleApplies) {
    const auto& c = GetParam();
    temp_dir d;
    auto engine = engine_of(d, std::string("[Adblock Plus 2.0]\n") + c.rule + "\n");
    EXPECT_EQ(hidden_by(*engine, c.host, elem(c.ids, c.classes)), c.hidden ? c.rule : "")
        << c.rule << " on " << c.host;
}

INSTANTIATE_TEST_SUITE_P(
    Table, HideRuleForms,
    ::testing::Values(
        hide_case{"###ad_box", "any.org", {"ad_box"}, {}, true},
        hide_case{"###ad_box", "any.org", {}, {"ad_box"}, false},  // an id rule does not hide a class
        hide_case{"##.banner", "any.org", {}, {"banner"}, true},
        hide_case{"##.banner", "any.org", {"banner"}, {}, false},
        hide_case{"##.banner", "any.org", {"x"}, {"a", "banner"}, true},  // any of the names
        hide_case{"##.Banner", "any.org", {}, {"banner"}, true},          // selector lower-cased
        hide_case{"example.com###Top", "example.com", {"top"}, {}, true},
        hide_case{"example.com###Top", "www.EXAMPLE.com", {"top"}, {}, true},
        hide_case{"example.com###Top", "myexample.com", {"top"}, {}, false},  // whole labels only
        hide_case{"example.com###Top", "example.com.evil.org", {"top"}, {}, false},
        hide_case{"EXAMPLE.com##.ad", "example.com", {}, {"ad"}, true},  // domains ignore case
        hide_case{"example.com,~shop.example.com##.banner", "news.example.com", {}, {"banner"}, true},
        hide_case{"example.com,~shop.example.com##.banner", "shop.example.com", {}, {"banner"}, false},
        hide_case{"example.com,~shop.example.com##.banner", "a.shop.example.com", {}, {"banner"}, false},
        hide_case{"example.com,~shop.example.com##.banner", "other.org", {}, {"banner"}, false},
        hide_case{"~shop.example.com##.banner", "other.org", {}, {"banner"}, true},
        hide_case{"~shop.example.com##.banner", "shop.example.com", {}, {"banner"}, false},
        hide_case{"~shop.example.com##.banner", "myshop.example.com", {}, {"banner"}, true},
        hide_case{" a.com ,, b.com ##.ad", "b.com", {}, {"ad"}, true},  // pieces trimmed, empties dropped
        hide_case{" a.com ,, b.com ##.ad", "c.com", {}, {"ad"}, false},
        hide_case{"~##.ad", "any.org", {}, {"ad"}, true},  // an empty excluded name excludes nothing
        // Compound selectors are skipped.
        hide_case{"example.com##div.ad", "example.com", {}, {"ad"}, false},
        hide_case{"##.ad > img", "any.org", {}, {"ad"}, false},
        hide_case{"###ad,#b", "any.org", {"ad"}, {}, false},
        hide_case{"###ad,#b", "any.org", {"b"}, {}, false},
        hide_case{"##[id=x]", "any.org", {"x"}, {}, false},
        hide_case{"##.a:hover", "any.org", {}, {"a"}, false},
        hide_case{"##.a+b", "any.org", {}, {"a"}, false},
        hide_case{"##.a~b", "any.org", {}, {"a"}, false},
        hide_case{"##.a*", "any.org", {}, {"a"}, false},
        hide_case{"##.a.b", "any.org", {}, {"a"}, false},  // "a.b" is one name, never a class token
        // Comments and skipped forms.
        hide_case{"!##.ad", "any.org", {}, {"ad"}, false},
        hide_case{"example.com#?#.ad", "example.com", {}, {"ad"}, false},
        hide_case{"example.com#$#.ad", "example.com", {}, {"ad"}, false},
        // "#@###x" holds "###": an id rule whose domain part "x#@" no host has.
        hide_case{"x#@###ad", "x", {"ad"}, {}, false}));

TEST(HideEngine, ExceptionsCancelHidingInTheirOwnList) {
    temp_dir d;
    auto engine = engine_of(d,
                            "##.banner\n"
                            "example.com#@#.banner\n"
                            "###top\n"
                            "#@##top\n"
                            "###side\n"
                            "shop.org#@##keep\n");
    EXPECT_EQ(hidden_by(*engine, "other.org", elem({}, {"banner"})), "##.banner");
    EXPECT_EQ(hidden_by(*engine, "example.com", elem({}, {"banner"})), "");
    EXPECT_EQ(hidden_by(*engine, "www.example.com", elem({}, {"banner"})), "");
    EXPECT_EQ(hidden_by(*engine, "any.org", elem({"top"}, {})), "");
    // An exception of either kind cancels a hiding found through the other name.
    EXPECT_EQ(hidden_by(*engine, "any.org", elem({"side"}, {"x"})), "###side");
    EXPECT_EQ(hidden_by(*engine, "example.com", elem({"side"}, {"banner"})), "");
    EXPECT_EQ(hidden_by(*engine, "shop.org", elem({"side", "keep"}, {})), "");
    EXPECT_EQ(hidden_by(*engine, "other.org", elem({"side", "keep"}, {})), "###side");
}

TEST(HideEngine, IdsBeforeClassesAndEarlierLinesFirst) {
    temp_dir d;
    auto engine = engine_of(d,
                            "##.c\n"
                            "a.com##.ad\n"
                            "##.ad\n"
                            "###i\n");
    // The id rule answers although the class rule comes first in the list.
    EXPECT_EQ(hidden_by(*engine, "x.org", elem({"i"}, {"c"})), "###i");
    // Of two rules with the same name the earlier that applies answers.
    EXPECT_EQ(hidden_by(*engine, "a.com", elem({}, {"ad"})), "a.com##.ad");
    EXPECT_EQ(hidden_by(*engine, "b.com", elem({}, {"ad"})), "##.ad");
}

TEST(HideEngine, AnswerCarriesListIdAndWholeLine) {
    temp_dir d;
    auto engine = engine_of(d, "x.com, y.com##.Ad\r\n", "easylist");
    ah::answer a;
    engine->check(a, "y.com", elem({}, {"ad"}));
    EXPECT_EQ(a, (ah::answer{"easylist", "easylist:x.com, y.com##.Ad"}));  // carriage return removed
    // A previous answer is cleared by a miss.
    engine->check(a, "y.com", elem({}, {"other"}));
    EXPECT_EQ(a, ah::answer{});
}

TEST(HideEngine, NamesThatNeverHide) {
    temp_dir d;
    auto engine = engine_of(d, "##.ad\n###ad\n##.\n###\n");
    EXPECT_EQ(hidden_by(*engine, "a.com", elem({}, {})), "");
    EXPECT_EQ(hidden_by(*engine, "a.com", elem({""}, {""})), "");
    EXPECT_EQ(hidden_by(*engine, "a.com", elem({"AD"}, {"AD"})), "");  // names arrive lower-cased
}

TEST(HideEngine, ListsWithoutHidingRules) {
    temp_dir d;
    for (const std::string text : {"", "[Adblock Plus 2.0]\n! ##.ad\n||ads.com^\n", "#\n##", "a.com#@#div\n"}) {
        auto engine = engine_of(d, text);
        EXPECT_EQ(hidden_by(*engine, "ads.com", elem({"ad"}, {"ad"})), "") << text;
        const auto& e1 = dynamic_cast<const ah::engine1&>(*engine);
        EXPECT_EQ(e1.id_rules().size() + e1.class_rules().size() + e1.id_exceptions().size() +
                      e1.class_exceptions().size(),
                  0u);
    }
}

TEST(HideEngine, LastLineWithoutLineFeedIsRead) {
    temp_dir d;
    auto engine = engine_of(d, "! x\n##.tail");
    EXPECT_EQ(hidden_by(*engine, "a.com", elem({}, {"tail"})), "##.tail");
}

TEST(HideEngine, TablesSortedByHashWithCollidingHashesComparedAsText) {
    // Two names with one hash: 'a' * 101 + 'z' == 'b' * 101 + 21.
    const std::string x = "az", y = "b\x15";
    ASSERT_EQ(ah::selector_hash(x), ah::selector_hash(y));
    temp_dir d;
    auto engine = engine_of(d, "##.zz\n##." + y + "\n##.b\n##.a\n");
    EXPECT_EQ(hidden_by(*engine, "a.com", elem({}, {x})), "");
    EXPECT_EQ(hidden_by(*engine, "a.com", elem({}, {y})), "##." + y);
    const auto& t = dynamic_cast<const ah::engine1&>(*engine).class_rules();
    EXPECT_TRUE(std::is_sorted(t.hashes.begin(), t.hashes.end()));
    for (std::size_t i = 0; i < t.size(); ++i) EXPECT_EQ(t.hashes[i], t.filters[i].hash);
}

TEST(HideEngine, FactoryErrors) {
    temp_dir d;
    const std::string file = d.write("easylist", "##.a\n");
    EXPECT_EQ(error_of([&] { adb::hide::engine_factory({"", file}); }), "adb::hide::engine_factory - id is empty");
    EXPECT_EQ(error_of([&] { adb::hide::engine_factory({"x", d.path().string()}); }),
              "adb::hide::engine_factory - db is not a file");
    EXPECT_EQ(error_of([&] { adb::hide::engine_factory({"x", (d.path() / "missing").string()}); }),
              "adb::hide::engine_factory - db is not a file");
    // A path under a file cannot be looked at: the status error names the operation and path.
    const std::string under = file + "/x";
    const std::string status_error = error_of([&] { adb::hide::engine_factory({"x", under}); });
    EXPECT_NE(status_error.find("status"), std::string::npos) << status_error;
    EXPECT_NE(status_error.find(under), std::string::npos) << status_error;
    const std::string locked = d.write("locked", "##.a\n");
    fs::permissions(locked, fs::perms::none);
    EXPECT_EQ(ostrany::test::unprivileged(d.path(), [&] { return error_of([&] { adb::hide::engine_factory({"x", locked}); }); }),
              "adb::loader - cannot open file " + locked);
}

TEST(HideLoader, ReadErrorFailsInsteadOfEndingTheList) {
    // Reading a folder fails with EISDIR: not the end of a list.
    temp_dir d;
    ah::loader l("x", d.path().string());
    std::string line;
    EXPECT_EQ(error_of([&] { l.next_rule_line(line); }), "adb::loader - cannot read file " + d.path().string());
}

TEST(HideLoader, ReturnsOnlyLinesThatMayHoldHidingRules) {
    temp_dir d;
    const std::string file = d.write("l", "##\r\n#\n||a.com^\r\nx#@#.y\n\n!##x\r\n#@#z\n##.last");
    ah::loader l("x", file);
    std::vector<std::string> got;
    std::string line;
    while (l.next_rule_line(line)) got.push_back(line);
    EXPECT_EQ(got, (std::vector<std::string>{"##", "x#@#.y", "!##x", "##.last"}));
}

TEST(HideEngine, SnapshotLists) {
    const std::string dir = std::string(OSTRANY_TESTDATA_DIR) + "/adblock/easylist/";
    if (!fs::exists(dir)) GTEST_SKIP() << "shared test data not found under " << OSTRANY_TESTDATA_DIR;
    for (const char* name : {"easylist.txt", "easyprivacy.txt"}) {
        auto engine = adb::hide::engine_factory({name, dir + name});
        const auto& e = dynamic_cast<const ah::engine1&>(*engine);
        std::printf("%s: id rules %zu, class rules %zu, id exceptions %zu, class exceptions %zu, "
                    "skipped: other selectors %zu, compound names %zu\n",
                    name, e.id_rules().size(), e.class_rules().size(), e.id_exceptions().size(),
                    e.class_exceptions().size(), e.skipped_other_selectors(), e.skipped_compound_selectors());
        for (const auto* t : {&e.id_rules(), &e.class_rules(), &e.id_exceptions(), &e.class_exceptions()})
            EXPECT_TRUE(std::is_sorted(t->hashes.begin(), t->hashes.end()));
        if (std::string(name) == "easylist.txt") {
            EXPECT_GT(e.id_rules().size() + e.class_rules().size(), 1000u);
            // Every kept rule answers for its own name on a host its domains allow.
            std::size_t answered = 0, tried = 0;
            for (const auto* t : {&e.id_rules(), &e.class_rules()})
                for (const auto& f : t->filters) {
                    if (!f.excluded.empty() || f.selector.empty()) continue;
                    const std::string host = f.included.empty() ? "unlisted.example" : f.included.front();
                    flt::htm::element el = t == &e.id_rules() ? elem({f.selector}, {}) : elem({}, {f.selector});
                    ah::answer a;
                    engine->check(a, host, el);
                    ++tried;
                    if (!a.list.empty()) ++answered;
                }
            // Only a matching exception of the same list may keep one from answering.
            EXPECT_GT(answered, tried * 99 / 100);
        }
    }
}
