#include "services/updates/config/config.hpp"

#include <gtest/gtest.h>

#include <set>

#include "temp_tree.hpp"
#include "updates/capture_log.hpp"

namespace {

using services_test::scoped_env;
using services_test::temp_tree;
using updates_test::capture_log;

install::Folders folders_in(const temp_tree& t) {
    install::Folders f;
    f.BinDir = t.mkdir("bin");
    f.DataDir = t.mkdir("data");
    t.mkdir("data/etc");
    f.Product = "ostrany";
    return f;
}

TEST(UpdaterConfig, KeysAreReadWithoutLetterCaseAndMissingOnesDisable) {
    temp_tree t;
    const auto f = folders_in(t);
    t.write("data/etc/updater.json",
            R"({"DEBUG": true, "RANDOM_DELAY": 7, "unknown": [1],
                "Runners": {"Apps": {"ENABLE": true}, "geoip": {}, "ctiru": {"enable": false}}})");
    config::Data d;
    capture_log log;
    ASSERT_FALSE(config::NewConfig(build::ConstructBuild("4.9.1-amd64-linux-debian"), f, d));
    EXPECT_TRUE(d.params.Debug);
    EXPECT_EQ(d.params.RandomDelay, 7);
    EXPECT_TRUE(d.params.runners.Apps.Enable);
    EXPECT_FALSE(d.params.runners.GeoIp.Enable);
    EXPECT_FALSE(d.params.runners.Categories.Enable);
    EXPECT_EQ(d.TempDir, f.DataDir + "/var/temp");

    const std::vector<std::string> expected = {
        "Configuration:", "    Product      : ostrany", "    BinDir       : " + f.BinDir,
        "    DataDir      : " + f.DataDir, "    TempDir      : " + f.DataDir + "/var/temp", "Module Params:",
        "    Debug       : true", "    RandomDelay : 7", "    CcaDb:", "        Enable : false", "    Privacy:",
        "        Enable: false", "    Apps:", "        Enable: true", "    Categories:", "        Enable: false",
        "    CustomCategories:", "        Enable: false", "    AdBlock:", "        Enable: false", "    GeoIp:",
        "        Enable: false", "    Iwf:", "        Enable: false", "    Ctiru:", "        Enable: false"};
    EXPECT_EQ(log.lines(), expected);
}

TEST(UpdaterConfig, MissingOrBrokenFileIsAnError) {
    temp_tree t;
    const auto f = folders_in(t);
    config::Data d;
    auto e = config::NewConfig(build::ConstructBuild(""), f, d);
    EXPECT_EQ(e.text(), "cannot find config file: " + f.DataDir + "/etc/updater.json");

    for (const char* text : {"{", R"({"random_delay": "5"})", R"({"runners": {"apps": {"enable": 1}}})"}) {
        t.write("data/etc/updater.json", text);
        capture_log log;
        EXPECT_TRUE(config::NewConfig(build::ConstructBuild(""), f, d)) << text;
        EXPECT_TRUE(log.lines().empty()) << text;  // nothing dumped
    }
}

struct sleeps {
    std::vector<std::chrono::minutes> seen;
    std::function<void(std::chrono::minutes)> fn = [this](std::chrono::minutes m) { seen.push_back(m); };
    sleeps() { config::testing::sleeper = &fn; }
    ~sleeps() { config::testing::sleeper = nullptr; }
};

TEST(UpdaterRandomDelay, NoDelayWhenZeroOrSkippedByTheEnvironment) {
    sleeps s;
    {
        scoped_env env("MERVOSS_TESMARQ_UPDATER_NORANDOMDELAY", std::nullopt);
        capture_log log;
        EXPECT_EQ(config::random_delay(0), -1);
        EXPECT_TRUE(log.lines().empty());
    }
    {
        scoped_env env("MERVOSS_TESMARQ_UPDATER_NORANDOMDELAY", "no");  // any text
        capture_log log;
        EXPECT_EQ(config::random_delay(5), -1);
        EXPECT_TRUE(log.lines().empty());
    }
    {
        scoped_env env("MERVOSS_TESMARQ_UPDATER_NORANDOMDELAY", "");  // empty counts as unset
        capture_log log;
        EXPECT_EQ(config::random_delay(1), 0);
        EXPECT_EQ(log.lines(), std::vector<std::string>{"Updater is sleeping for random 0 minutes..."});
    }
    EXPECT_EQ(s.seen, std::vector<std::chrono::minutes>{std::chrono::minutes(0)});
}

TEST(UpdaterRandomDelay, DrawsBelowTheCappedBound) {
    scoped_env env("MERVOSS_TESMARQ_UPDATER_NORANDOMDELAY", std::nullopt);
    const struct {
        std::int64_t configured;
        std::int64_t bound;
    } cases[] = {{1, 1}, {3, 3}, {10, 10}, {25, 10}, {-3, 10}, {INT64_MIN, 10}};
    for (const auto& c : cases) {
        sleeps s;
        capture_log log;
        std::set<std::int64_t> drawn;
        for (int i = 0; i < 300; ++i) drawn.insert(config::random_delay(c.configured));
        EXPECT_GE(*drawn.begin(), 0) << c.configured;
        EXPECT_LT(*drawn.rbegin(), c.bound) << c.configured;
        // 300 draws cover every value of at most ten with near certainty.
        EXPECT_EQ(static_cast<std::int64_t>(drawn.size()), c.bound) << c.configured;
        ASSERT_EQ(s.seen.size(), 300u);
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 300u);
        EXPECT_EQ(lines[0], "Updater is sleeping for random " + std::to_string(s.seen[0].count()) + " minutes...");
    }
}

}  // namespace
