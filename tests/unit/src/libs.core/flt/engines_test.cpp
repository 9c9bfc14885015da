#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "libs.core/ads/tlds.hpp"
#include "libs.core/cats/detector.hpp"
#include "libs.core/cats/txt.hpp"
#include "libs.core/flt/engines.hpp"
#include "tests/unit/src/libs.core/text_classifier/scrambler.hpp"
#include "tests/unit/support/error_of.hpp"

namespace fs = std::filesystem;
using ostrany::test::error_of;

namespace {

// A var folder holding the shipped adult data, and the engines configuration made from it.
class EnginesBundle : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("ostrany-engines-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "etc");
        fs::create_directories(root_ / "var" / "spool");
        fs::create_directories(root_ / "var" / "temp");
        fs::create_directories(root_ / "var" / "spool" / "categories_manual");
        fs::create_directories(root_ / "var" / "spool" / "categories_ai");
        fs::copy(fs::path(OSTRANY_SOURCE_DIR) / "src.res/opt/ostrany/var/spool/adult", root_ / "var/spool/adult");
        config_ = flt::cfg::factory::load((root_ / "etc").string(), (root_ / "var").string());
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_;
    flt::cfg::engines_config config_;
};

TEST_F(EnginesBundle, TheFirstBuildHoldsNoneOfTheFullBuildsEngines) {
    const auto minimal = flt::engines_factory::construct(config_);
    EXPECT_FALSE(minimal->tlds);
    EXPECT_FALSE(minimal->weighted);
    EXPECT_FALSE(minimal->heuristics);
    EXPECT_FALSE(minimal->safe_search);
    EXPECT_FALSE(minimal->contents);
    EXPECT_FALSE(minimal->dynamic);
}

TEST_F(EnginesBundle, TheFullBuildHoldsEveryEngineWhoseInputIsPresent) {
    const auto full = flt::engines_factory::construct_all(config_);
    ASSERT_TRUE(full->tlds);
    std::string domain;
    full->tlds->registered_domain("www.example.co.uk", domain);
    EXPECT_EQ(domain, "example.co.uk");
    EXPECT_TRUE(full->weighted);
    EXPECT_TRUE(full->heuristics);
    EXPECT_TRUE(full->safe_search);

    // Inputs emptied because no policy uses them build no engine.
    auto pruned = config_;
    pruned.adult.weighted.clear();
    pruned.adult.heuristics.clear();
    pruned.safesearch.clear();
    const auto lean = flt::engines_factory::construct_all(pruned);
    EXPECT_TRUE(lean->tlds);
    EXPECT_FALSE(lean->weighted);
    EXPECT_FALSE(lean->heuristics);
    EXPECT_FALSE(lean->safe_search);
    EXPECT_FALSE(lean->contents);  // nothing names the content patterns or a classifier
    EXPECT_FALSE(lean->dynamic);
}

TEST_F(EnginesBundle, ContentPatternsAndClassifiersAreBuiltWhenNamed) {
    auto config = config_;
    config.files = {(fs::path(OSTRANY_SOURCE_DIR) / "src.res/opt/ostrany/var/spool/files/contents.json").string()};
    fs::create_directories(config.dynamic.folder);
    definition_scrambler::write((fs::path(config.dynamic.folder) / "software.dat").string(),
                                "__BIAS,0,-1.25,N\nfree,1,1,S\n");
    config.dynamic.classifiers = {"software"};
    const auto full = flt::engines_factory::construct_all(config);
    EXPECT_TRUE(full->contents);
    EXPECT_TRUE(full->dynamic);

    config.dynamic.classifiers.insert("gaming");
    const auto missing = (fs::path(config.dynamic.folder) / "gaming.dat").string();
    EXPECT_EQ(error_of([&] { flt::engines_factory::construct_all(config); }),
              "dynamic_classifiers - '" + missing + "' is not accessible or does not exist");
}

TEST_F(EnginesBundle, AnInputThatCannotBeLoadedFailsTheWholeBuild) {
    fs::remove(root_ / "var/spool/adult/safesearch.json");
    EXPECT_NE(error_of([&] { flt::engines_factory::construct_all(config_); }), "");
    auto without = config_;
    without.safesearch.clear();
    fs::remove(root_ / "var/spool/adult/weighted.json");
    EXPECT_NE(error_of([&] { flt::engines_factory::construct_all(without); }), "");
}

TEST_F(EnginesBundle, BothBuildsHoldTheCategoryDetectorAndTheFullOneTheCustomLists) {
    const auto minimal = flt::engines_factory::construct(config_);
    ASSERT_TRUE(minimal->categories);
    EXPECT_FALSE(minimal->custom);
    EXPECT_EQ(minimal->categories->detect("www.example.com", cats::source::all), 0u);  // no database yet

    auto config = config_;
    const auto spool = root_ / "var" / "spool" / "categories_custom";
    fs::create_directories(spool / "games");
    fs::create_directories(spool / "blocked");
    std::ofstream(spool / "games" / "list.txt") << "0.0.0.0 game.example\n";
    std::ofstream(spool / "blocked" / "list.txt") << "0.0.0.0 game.example\nplain.example\n";
    // "hosts" reads the file as a hosts file, anything else as a plain list of domains.
    config.custom = {{"hosts", (spool / "games" / "list.txt").string()},
                     {"domains", (spool / "blocked" / "list.txt").string()}};
    const auto full = flt::engines_factory::construct_all(config);
    ASSERT_TRUE(full->categories);
    ASSERT_TRUE(full->custom);
    EXPECT_EQ(full->custom->search("game.example").list, "games");
    EXPECT_EQ(full->custom->search("plain.example").list, "blocked");
    // In a domain list a hosts-file line is one entry, not the host it names.
    EXPECT_FALSE(full->custom->search("www.game.example", std::set<std::string>{"blocked"}).found);
    EXPECT_FALSE(flt::engines_factory::construct_all(config_)->custom);

    // A category source that cannot be read fails both builds.
    fs::remove_all(config_.categories.manual);
    const auto missing = "the passed in path is not a folder:" + config_.categories.manual;
    EXPECT_EQ(error_of([&] { flt::engines_factory::construct(config_); }), missing);
    EXPECT_EQ(error_of([&] { flt::engines_factory::construct_all(config_); }), missing);
}

}  // namespace
