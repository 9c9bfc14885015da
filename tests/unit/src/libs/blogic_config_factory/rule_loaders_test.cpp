#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "include.core/cats/names.hpp"
#include "include.core/utility/text/base64.hpp"
#include "libs/blogic_config_factory/rule_loaders.hpp"
#include "tests/unit/support/error_of.hpp"

using ostrany::test::error_of;

namespace {

boost::json::value parse(const std::string& s) { return boost::json::parse(s); }

TEST(RuleLoaders, ItemNeedsAllThreeKeys) {
    flt::item it;
    flt::load_item(it, parse(R"({"value": " v ", "comment": "c", "enable": true})"));
    EXPECT_EQ(it.value, " v ");  // items are read as written; each loader decides on trimming
    EXPECT_EQ(it.comment, "c");
    EXPECT_TRUE(it.enable);
    EXPECT_EQ(error_of([&] { flt::load_item(it, parse(R"({"value": "v", "enable": true})")); }),
              "json - key \"comment\" is missing");
    EXPECT_EQ(error_of([&] { flt::load_item(it, parse(R"("v")")); }), "json - an item must be an object");
}

TEST(RuleLoaders, ListIdentifiersAreTrimmedDeduplicatedAndReplaceTheSet) {
    flt::urlb::rule r{"stale"};
    flt::urlb::load_rule(r, parse(R"([" list1 ", "", "list1", "\tlist2"])"));
    EXPECT_EQ(r, (flt::urlb::rule{"list1", "list2"}));
    EXPECT_NE(error_of([&] { flt::urlb::load_rule(r, parse(R"(["a", 1])")); }), "");
}

TEST(RuleLoaders, CategoriesBecomeAMask) {
    flt::cats::rule r;
    flt::cats::load_rule(r, parse(R"({"block_noncategorized_domains": true, "blocked_categories": ["GAMBLING", " dating ", "unknown"]})"));
    EXPECT_TRUE(r.block_noncategorized_domains);
    EXPECT_EQ(r.blocked_categories, cats::category_to_bit("gambling") | cats::category_to_bit("dating"));
    EXPECT_EQ(error_of([&] { flt::cats::load_rule(r, parse(R"({"blocked_categories": []})")); }),
              "json - key \"block_noncategorized_domains\" is missing");
}

TEST(RuleLoaders, ApplicationsTakeEnabledNonBlankValues) {
    flt::app::rule r;
    flt::app::load_rule(r, parse(R"([
        {"value": " teams ", "comment": "", "enable": true},
        {"value": "dropbox", "comment": "", "enable": false},
        {"value": "   ", "comment": "", "enable": true}])"));
    EXPECT_EQ(r, (flt::app::rule{"teams"}));
}

TEST(RuleLoaders, AdvancedRulesAreDecodedFromBase64) {
    const std::string text = "acl a dstdomain .example\nhttp_access deny a\n";
    flt::adv::rule r;
    flt::adv::load_rule(r, boost::json::object{{"value", base64::encode(text)}});
    EXPECT_EQ(r, text);
    flt::adv::rule empty;
    flt::adv::load_rule(empty, parse(R"({"value": ""})"));
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(error_of([&] { flt::adv::load_rule(r, parse(R"({"text": ""})")); }), "json - key \"value\" is missing");
}

TEST(RuleLoaders, DynamicCategorizationValues) {
    struct Case { std::uint64_t type; std::uint64_t percent; std::int32_t want_type; double want_p; };
    for (const auto& c : std::initializer_list<Case>{
             {0, 0, 0, 0.0}, {1, 100, 1, 1.0}, {2, 101, 2, 0.4}, {7, 150, 2, 0.4}, {1, 55, 1, 0.55}}) {
        flt::dyn::rule r;
        flt::dyn::load_rule(r, boost::json::object{{"enabled", true}, {"classify_type", c.type},
                                                   {"probability", c.percent}, {"classifiers", boost::json::array{"dating"}}});
        EXPECT_EQ(r.classify_type, c.want_type) << c.type;
        EXPECT_DOUBLE_EQ(r.probability, c.want_p) << c.percent;
        EXPECT_EQ(r.classifiers, cats::category_to_bit("dating"));
    }
    flt::dyn::rule r;
    EXPECT_EQ(error_of([&] { flt::dyn::load_rule(r, parse(R"({"enabled": true, "classify_type": -1, "probability": 1, "classifiers": []})")); }),
              "json - key \"classify_type\" must be an unsigned integer within 64 bits");
}

TEST(RuleLoaders, PhraseWeightIsBoundedOrRefused) {
    auto phr = [](const std::string& weight) {
        flt::phr::rule r;
        flt::phr::load_rule(r, parse(R"({"fulltext_detection_enable": true, "fulltext_detection_maximum_size": 123,
                                          "fulltext_detection_maximum_weight": )" + weight + "}"));
        return r;
    };
    EXPECT_EQ(phr("20000").maximum_weight, 9999);
    EXPECT_EQ(phr("9999").maximum_weight, 9999);
    EXPECT_EQ(phr("1").maximum_weight, 1);
    EXPECT_EQ(phr("4294967297").maximum_weight, 1);  // only the low 32 bits count
    EXPECT_EQ(phr("1").maximum_size, 123u);
    EXPECT_EQ(error_of([&] { phr("0"); }), "fulltext_detection_maximum_weight value must be > 0");
    EXPECT_EQ(error_of([&] { phr("4294967295"); }), "fulltext_detection_maximum_weight value must be positive and > 0");
    EXPECT_EQ(error_of([&] { phr("4294967296"); }), "fulltext_detection_maximum_weight value must be positive and > 0");
    EXPECT_EQ(error_of([&] { phr("-5"); }),
              "json - key \"fulltext_detection_maximum_weight\" must be an unsigned integer within 64 bits");
}

boost::json::object content_rules() {
    return parse(R"({
        "block_file_name": [{"value": " Setup.*\\.EXE ", "comment": "", "enable": true},
                            {"value": "off.bat", "comment": "", "enable": false}],
        "block_charset": [{"value": " ISO-8859-1 ", "comment": "", "enable": true},
                          {"value": "  ", "comment": "", "enable": true}],
        "block_content_type": [{"value": " Application/X-MSDownload", "comment": "", "enable": true}],
        "block_file_content": [{"value": " zip ", "comment": "", "enable": true}],
        "use_url_as_filename": true, "try_unpacking_files": true, "max_first_bytes": 0,
        "block_file_size": {"enable": false}})").as_object();
}

TEST(RuleLoaders, ContentRuleValuesAndSizes) {
    flt::cnt::rule r;
    flt::cnt::load_rule(r, content_rules());
    // Media types and charsets are compared lower-cased: they are stored that way, blanks dropped.
    EXPECT_EQ(r.content_types, (std::set<std::string>{"application/x-msdownload"}));
    EXPECT_EQ(r.charsets, (std::set<std::string>{"iso-8859-1"}));
    EXPECT_EQ(r.file_names, (std::set<std::string>{"Setup.*\\.EXE"}));
    EXPECT_EQ(r.file_contents, (std::set<std::string>{" zip "}));
    EXPECT_TRUE(r.use_url_as_filename);
    EXPECT_TRUE(r.try_unpacking_files);
    EXPECT_EQ(r.max_first_bytes, 256u);
    EXPECT_EQ(r.max_size, 0u);  // no max_size key needed while the size check is off

    struct Case { const char* max_size; std::uint64_t want; };
    for (const auto& c : std::initializer_list<Case>{{"5", 5242880u}, {"0", 0u}, {"17592186044415", 17592186044415ull << 20},
                                                      {"17592186044416", UINT64_MAX}}) {
        auto obj = content_rules();
        obj["block_file_size"] = boost::json::object{{"enable", true}};
        obj["max_size"] = parse(c.max_size);
        flt::cnt::rule sized;
        flt::cnt::load_rule(sized, obj);
        EXPECT_EQ(sized.max_size, c.want) << c.max_size;
    }
    auto obj = content_rules();
    obj["block_file_size"] = boost::json::object{{"enable", true}};
    EXPECT_EQ(error_of([&] { flt::cnt::load_rule(r, obj); }), "json - key \"max_size\" is missing");
    obj = content_rules();
    obj["max_first_bytes"] = 1000;
    flt::cnt::rule kept;
    flt::cnt::load_rule(kept, obj);
    EXPECT_EQ(kept.max_first_bytes, 1000u);
}

}  // namespace
