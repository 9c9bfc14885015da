// The categorization pass over a fake detector and a ticking fixed clock: which domains are asked,
// the exact log lines, the limit, hold and threshold rules, failures; and the purger.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "cats/cats_db.hpp"
#include "day_db.hpp"
#include "platform/files/files.hpp"
#include "services/cats/utils/utils.hpp"
#include "services/recats/categorize/categorize.hpp"
#include "temp_tree.hpp"
#include "updates/capture_log.hpp"

namespace {

using recats_test::day;
using recats_test::make_day;
using services_test::read_file;
using services_test::temp_tree;
using namespace recats;

// Answers from a table; a domain it does not know gets an error.
struct fake_detector : detector::AiDetector {
    std::map<std::string, detector::Verdict> answers;
    std::vector<std::string>* asked;
    explicit fake_detector(std::vector<std::string>* log) : asked(log) {}
    utility::error Detect(const std::string& domain, detector::Verdict& out) override {
        asked->push_back(domain);
        auto it = answers.find(domain);
        if (it == answers.end()) return utility::error("service failed for " + domain);
        out = it->second;
        out.ID = "OpenAI";
        out.Domain = domain;
        return {};
    }
};

constexpr std::int64_t base_time = 1797000000;  // a fixed instant in December 2026

struct pass_fixture : ::testing::Test {
    temp_tree t;
    config::Data settings;
    std::vector<std::string> asked;
    std::map<std::string, detector::Verdict> answers;
    std::int64_t tick = 0;

    void SetUp() override {
        cats_store_test::write_db(t, "cats", {{"com", "name,categories\nknown.com,4\na.example.com,4\n", ""},
                                              {"uk", "name,categories\nco.uk,4\n", ""}});
        t.mkdir("stats");
        t.mkdir("recats");
        settings.Enable = true;
        settings.CatsDir = t.path("cats");
        settings.StatsDir = t.path("stats");
        settings.RecatsDir = t.path("recats");
        settings.Limit = 100;
        settings.LastDays = 2;
        settings.HoldDays = 7;
        settings.Confidence = 0.5f;
    }

    utility::time_point clock() { return utility::time_point::from_unix(base_time + tick++); }

    utility::error run(std::vector<std::string>* log_lines = nullptr) {
        auto fake = std::make_unique<fake_detector>(&asked);
        fake->answers = answers;
        categorize::Categorizer c;
        if (auto e = categorize::NewCategorizer(settings, c, std::move(fake))) return e;
        c.Now = [this] { return clock(); };
        updates_test::capture_log cap;
        auto e = c.Categorize();
        spent = c.spent;
        if (log_lines) *log_lines = cap.lines();
        return e;
    }
    std::int64_t spent = 0;

    static detector::Verdict verdict(std::vector<std::string> cats, float confidence, std::string why = "why") {
        detector::Verdict v;
        v.Categories = std::move(cats);
        v.Confidence = confidence;
        v.Why = std::move(why);
        return v;
    }

    // Stored records of the verdict stores, each dated `days` days before the fixed instant.
    static std::string dated(std::int64_t days) {
        return utility::format_rfc3339(utility::time_point{base_time - days * 86400, 0, 0});
    }
    static std::string records(const std::vector<std::pair<std::string, std::int64_t>>& list) {
        std::string out = "[";
        for (const auto& [domain, days] : list) {
            if (out.size() > 1) out += ",";
            out += R"({"domain":")" + domain + R"(","categories":["news_media"],"confidence":0.9,"comment":"r","date":")" +
                   dated(days) + "\"}";
        }
        return out + "]";
    }
};

bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST_F(pass_fixture, SkipRulesAndWhatIsAsked) {
    settings.Ignore.Domains = {"ignored.net"};
    t.write("recats/categorized/net.json", records({{"old.net", 30}}));
    t.write("recats/on_hold/net.json", records({{"held.net", 1}, {"stale.net", 8}}));
    make_day(t.path("stats/" + day(0) + ".sqlite"),
             {{"news.example.net", 20}, {"known.com", 19}, {"shop.example.co.uk", 18}, {"a.example.com", 17},
              {"www.old.net", 16}, {"held.net", 15}, {"stale.net", 14}, {"www.ignored.net", 13},
              {"bad_name.com", 11}, {"localhost", 10}});
    answers["example.net"] = verdict({"news_media"}, 0.9f, "a paper");
    answers["example.com"] = verdict({"gambling"}, 0.4f, "unsure");
    answers["stale.net"] = verdict({}, 1, "nothing");
    std::vector<std::string> lines;
    const auto e = run(&lines);
    ASSERT_FALSE(e) << e.text();
    EXPECT_EQ(asked, (std::vector<std::string>{"example.net", "example.com", "stale.net"}));
    EXPECT_EQ(spent, 3);
    const std::vector<std::string> expected = {
        "processing collected file " + t.path("recats/non_categorized/" + day(0) + ".json") + " with 10 unknown domains ...",
        "  AI_CATEGORIZED news.example.net: detected example.net, confidence 0.90, categories: [news_media], reason a paper",
        "  CATEGORIZED_BY_DEFAULT known.com: categories_default/com detected known.com as [" +
            utils::CategoryToStrings(4)[0] + "]",
        "  CATEGORIZED_BY_DEFAULT example.co.uk: categories_default/uk detected co.uk as [" +
            utils::CategoryToStrings(4)[0] + "]",
        "  PUT_ON_HOLD a.example.com: detected example.com, confidence 0.40, categories: [gambling], reason unsure",
        "  ALREADY_AI_CATEGORIZED old.net: old.net detected old.net, categories [news_media], reason r",
        "  STILL_ON_HOLD held.net",
        "  PUT_ON_HOLD stale.net: detected stale.net, confidence 1.00, categories: [], reason nothing",
        "  IGNORED ignored.net",
        "  SKIPPED bad_name.com: not a host name",
        "  SKIPPED localhost: cannot extract the public suffix: localhost has no registrable domain",
    };
    for (const auto& l : expected) EXPECT_TRUE(has(lines, l)) << l;
    // Accepted and held verdicts are saved; the stale hold was replaced by the new one.
    const auto accepted = read_file(t.path("recats/categorized/net.json"));
    EXPECT_NE(accepted.find("\"example.net\""), std::string::npos);
    EXPECT_NE(accepted.find("\"old.net\""), std::string::npos);
    const auto held_com = read_file(t.path("recats/on_hold/com.json"));
    EXPECT_NE(held_com.find("\"example.com\""), std::string::npos);
    EXPECT_NE(held_com.find("\"confidence\": 0.4"), std::string::npos);
    const auto held_net = read_file(t.path("recats/on_hold/net.json"));
    EXPECT_NE(held_net.find("\"held.net\""), std::string::npos);
    EXPECT_NE(held_net.find("\"stale.net\""), std::string::npos);
    EXPECT_EQ(held_net.find(dated(8)), std::string::npos);
}

TEST_F(pass_fixture, LimitStopsEveryWorkList) {
    make_day(t.path("stats/" + day(1) + ".sqlite"), {{"one.org", 3}, {"two.org", 2}});
    make_day(t.path("stats/" + day(0) + ".sqlite"), {{"three.org", 3}});
    answers["one.org"] = answers["two.org"] = answers["three.org"] = verdict({"news_media"}, 0.9f);
    for (std::uint64_t limit : {0u, 1u}) {
        SCOPED_TRACE(limit);
        asked.clear();
        std::filesystem::remove_all(t.path("recats/categorized"));
        settings.Limit = limit;
        std::vector<std::string> lines;
        ASSERT_FALSE(run(&lines));
        EXPECT_EQ(asked.size(), limit);
        if (limit == 1) {
            EXPECT_EQ(asked[0], "one.org");  // oldest day first
        }
        const std::string reached = "OpenAI API limit is reached (" + std::to_string(limit) + " >= " +
                                    std::to_string(limit) + ")";
        EXPECT_EQ(std::count(lines.begin(), lines.end(), reached), 2);
    }
}

TEST_F(pass_fixture, ThresholdAndEmptyCategories) {
    make_day(t.path("stats/" + day(0) + ".sqlite"), {{"equal.org", 3}, {"below.org", 2}, {"empty.org", 1}});
    answers["equal.org"] = verdict({"news_media"}, 0.5f);
    answers["below.org"] = verdict({"news_media"}, 0.49f);
    answers["empty.org"] = verdict({}, 1);
    ASSERT_FALSE(run());
    const auto accepted = read_file(t.path("recats/categorized/org.json"));
    const auto held = read_file(t.path("recats/on_hold/org.json"));
    EXPECT_NE(accepted.find("equal.org"), std::string::npos);
    EXPECT_EQ(accepted.find("below.org"), std::string::npos);
    EXPECT_NE(held.find("below.org"), std::string::npos);
    EXPECT_NE(held.find("\"news_media\""), std::string::npos);  // kept with its categories
    EXPECT_NE(held.find("empty.org"), std::string::npos);
}

TEST_F(pass_fixture, SameDomainInTwoDaysAndHoldDays) {
    make_day(t.path("stats/" + day(1) + ".sqlite"), {{"www.twice.org", 3}, {"kept.org", 3}});
    make_day(t.path("stats/" + day(0) + ".sqlite"), {{"twice.org", 3}, {"kept.org", 3}});
    answers["twice.org"] = verdict({"news_media"}, 0.1f);
    answers["kept.org"] = verdict({"news_media"}, 0.9f);
    struct row {
        std::int64_t hold_days;
        std::size_t twice_asked;
    };
    for (const auto& r : {row{0, 2}, row{7, 1}, row{-5, 1}}) {
        SCOPED_TRACE(r.hold_days);
        std::filesystem::remove_all(t.path("recats/categorized"));
        std::filesystem::remove_all(t.path("recats/on_hold"));
        asked.clear();
        settings.HoldDays = r.hold_days;
        std::vector<std::string> lines;
        ASSERT_FALSE(run(&lines));
        EXPECT_EQ(std::count(asked.begin(), asked.end(), "twice.org"), static_cast<long>(r.twice_asked));
        EXPECT_EQ(std::count(asked.begin(), asked.end(), "kept.org"), 1);
        EXPECT_TRUE(has(lines, "  ALREADY_AI_CATEGORIZED kept.org: kept.org detected kept.org, categories [news_media], reason why"));
        if (r.twice_asked == 1) {
            EXPECT_TRUE(has(lines, "  STILL_ON_HOLD twice.org"));
        }
    }
}

TEST_F(pass_fixture, HoldExpiresAfterItsCalendarDays) {
    // Held one day before the fixed instant: still on hold with two days, asked again with none.
    t.write("recats/on_hold/org.json", records({{"held.org", 1}}));
    make_day(t.path("stats/" + day(0) + ".sqlite"), {{"held.org", 3}});
    answers["held.org"] = verdict({"news_media"}, 0.9f);
    settings.HoldDays = 2;
    ASSERT_FALSE(run());
    EXPECT_TRUE(asked.empty());
    settings.HoldDays = 0;
    ASSERT_FALSE(run());
    EXPECT_EQ(asked, std::vector<std::string>{"held.org"});
    EXPECT_EQ(read_file(t.path("recats/on_hold/org.json")), "[]");
}

TEST_F(pass_fixture, FailureKeepsTheVerdictsAnsweredBeforeIt) {
    make_day(t.path("stats/" + day(0) + ".sqlite"), {{"first.org", 3}, {"broken.org", 2}, {"never.org", 1}});
    answers["first.org"] = verdict({"news_media"}, 0.9f);
    answers["never.org"] = verdict({"news_media"}, 0.9f);
    const auto e = run();
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "service failed for broken.org");
    EXPECT_EQ(asked, (std::vector<std::string>{"first.org", "broken.org"}));
    const auto accepted = read_file(t.path("recats/categorized/org.json"));
    EXPECT_NE(accepted.find("first.org"), std::string::npos);
}

TEST_F(pass_fixture, BadDatabaseFailsTheConstruction) {
    cats_store_test::write_db(t, "cats", {{"com", "name,categories\nknown.com,4\n", "00000000000000000000000000000000"}});
    categorize::Categorizer c;
    EXPECT_TRUE(categorize::NewCategorizer(settings, c, std::make_unique<fake_detector>(&asked)));
    EXPECT_FALSE(utility::folder_exists(t.path("recats/categorized")));
}

TEST_F(pass_fixture, PurgerDropsExactNamesOnly) {
    t.write("recats/categorized/com.json", records({{"known.com", 3}, {"sub.known.com", 3}, {"example.com", 3}}));
    t.write("recats/on_hold/org.json", records({{"kept.org", 1}}));
    t.write("recats/on_hold/index.json", "not json");
    categorize::Purger p;
    ASSERT_FALSE(categorize::NewPurger(settings, p));
    updates_test::capture_log cap;
    p.Purge();
    const auto lines = cap.lines();
    EXPECT_EQ(p.purgedCount, 1u);
    EXPECT_TRUE(has(lines, "  purging domain known.com as it is now categorized by default db as [" +
                               utils::CategoryToStrings(4)[0] + "] ..."));
    const auto left = read_file(t.path("recats/categorized/com.json"));
    EXPECT_EQ(left.find("\"known.com\""), std::string::npos);
    EXPECT_NE(left.find("\"sub.known.com\""), std::string::npos);
    EXPECT_NE(left.find("\"example.com\""), std::string::npos);
    EXPECT_LT(left.find("sub.known.com"), left.find("\"example.com\""));  // file order kept
    EXPECT_FALSE(utility::file_exists(t.path("recats/categorized/com.json.new")));
    EXPECT_EQ(read_file(t.path("recats/on_hold/org.json")), records({{"kept.org", 1}}));
}

TEST_F(pass_fixture, AFileThePurgerCannotRewriteKeepsItsVerdictsAndCountsNone) {
    const std::string before = records({{"known.com", 3}, {"example.com", 3}});
    t.write("recats/categorized/com.json", before);
    t.write("recats/categorized/com.json.new/in-the-way", "");  // the temporary name cannot be written
    categorize::Purger p;
    ASSERT_FALSE(categorize::NewPurger(settings, p));
    updates_test::capture_log cap;
    p.Purge();
    const auto lines = cap.lines();
    EXPECT_EQ(p.purgedCount, 0u);
    EXPECT_EQ(read_file(t.path("recats/categorized/com.json")), before);
    const std::string lead = "  cannot purge " + t.path("recats/categorized/com.json") + ": ";
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(lead, 0) == 0; }));
}

}  // namespace
