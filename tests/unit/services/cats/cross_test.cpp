// What the re-categorizer writes and reads agrees with the proxy's own readers: verdict folders load
// in the proxy's JSON kernel with the same masks, and the shared fixture databases give the same
// masks in the re-categorizer's searcher and in the proxy's CSV kernel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "libs.core/cats/csv.hpp"
#include "libs.core/cats/json.hpp"
#include "services/cats/csvfolder/csvfolder.hpp"
#include "services/cats/refolder/refolder.hpp"
#include "services/cats/utils/utils.hpp"
#include "temp_tree.hpp"

namespace {

using services_test::temp_tree;

TEST(CrossCheck, SavedVerdictFoldersLoadInTheProxyWithTheSameMasks) {
    temp_tree t;
    refolder::Searcher s;
    ASSERT_FALSE(refolder::LoadSearcher(t.mkdir("categorized"), "categories_ai", s));
    const std::vector<std::pair<std::string, std::vector<std::string>>> verdicts = {
        {"example.com", {"advertising"}},
        {"Mixed.Example.COM", {"games", "sports", "generative_ai"}},
        {"nothing.com", {}},
        {"unknown.com", {"no_such_name"}},
        {"www.debian.org", {"software_technology_hardware", "adult_themes_sexuality"}},
        {"xn--80aswg.xn--p1ai", {"news_media"}},
    };
    for (const auto& [name, categories] : verdicts) {
        refile::Domain d;
        d.Name = name;
        d.Categories = categories;
        d.Confidence = 0.9f;
        d.Comment = "<&>";
        d.Date = utility::time_point::now();
        ASSERT_FALSE(s.Add(d)) << name;
    }
    // Every name of the table, each in a record of its own.
    for (const auto& name : utils::AvailableCategories()) {
        refile::Domain d;
        d.Name = name + ".net";
        d.Categories = {name};
        ASSERT_FALSE(s.Add(d));
    }
    ASSERT_FALSE(refolder::SaveSearcher(s));

    const auto proxy = cats::json::kernel_factory(t.path("categorized"));
    std::size_t compared = 0;
    for (const auto& [label, table] : s.Searchers) {
        for (const auto& [domain, mask] : table.Entries) {
            EXPECT_EQ(proxy->detect_domain(domain), mask) << domain;
            ++compared;
        }
    }
    EXPECT_EQ(compared, verdicts.size() + utils::AvailableCategories().size());
    EXPECT_NE(proxy->detect_domain("mixed.example.com"), 0u);
}

// Every row of every file of the database, compared in both readers.
void compare_database(const std::string& folder, std::size_t min_rows) {
    csvfolder::Searcher mine;
    const auto e = csvfolder::NewSearcher(folder, "categories_default", mine);
    ASSERT_FALSE(e) << e.text();
    const auto proxy = cats::csv::kernel_factory(folder);
    std::size_t rows = 0;
    for (const auto& [label, table] : mine.Searchers) {
        std::ifstream in(folder + "/" + label + ".csv");
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            const auto comma = line.find(',');
            ASSERT_NE(comma, std::string::npos) << line;
            const std::string domain = line.substr(0, comma);
            const auto v = mine.Search(domain);
            ASSERT_EQ(v.Categories, std::stoull(line.substr(comma + 1))) << domain;
            ASSERT_EQ(v.Categories, proxy->detect_domain(domain)) << domain;
            ASSERT_EQ(v.ID, "categories_default/" + label) << domain;
            // A name the file does not hold is absent in both.
            const std::string other = "not-listed-" + domain;
            ASSERT_EQ(mine.Search(other).Categories, proxy->detect_domain(other)) << other;
            ++rows;
        }
    }
    EXPECT_GE(rows, min_rows);
}

TEST(CrossCheck, TheHandMadeFixtureDatabaseGivesTheSameMasksInBothReaders) {
    compare_database(OSTRANY_SOURCE_DIR "/tests/fixtures/cats/small", 9);
}

TEST(CrossCheck, AGeneratedLargeDatabaseGivesTheSameMasksInBothReaders) {
    temp_tree t;
    const std::string cmd = "python3 '" OSTRANY_SOURCE_DIR "/tests/fixtures/cats/generate.py' large '" + t.path("db") +
                            "' 20000";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    compare_database(t.path("db"), 19000);
}

}  // namespace
