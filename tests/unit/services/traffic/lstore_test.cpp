// Finding the daily access logs in the log folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "services/traffic/lstore/files.hpp"
#include "temp_tree.hpp"

namespace {

using services_test::temp_tree;

class LogFolders : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", "America/New_York", 1);
        ::tzset();
    }
    void TearDown() override {
        ::unsetenv("TZ");
        ::tzset();
    }
    temp_tree tree;
};

std::vector<std::string> names(const lstore::OlderFirst& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.Name);
    return out;
}

TEST_F(LogFolders, OnlyLogNamesWithValidDatesAreListed) {
    tree.write("a/2024-03-01.access.log", "12345");
    tree.write("a/2024-03-02.access.log", "");
    tree.write("a/2024-13-01.access.log", "");
    tree.write("a/2024-02-30.access.log", "");
    tree.write("a/notes.txt", "");
    tree.write("a/2024-03-03Xaccess.log", "");
    tree.write("a/2024-03-04.access.log.gz", "");
    tree.mkdir("a/2024-03-05.access.log");  // folders are entries like any other
    auto files = lstore::EnumerateAll({tree.path("a")});
    EXPECT_EQ(names(files), (std::vector<std::string>{"2024-03-01.access.log", "2024-03-02.access.log",
                                                      "2024-03-03Xaccess.log", "2024-03-05.access.log"}));
    EXPECT_EQ(files[0].Path, tree.path("a") + "/2024-03-01.access.log");
    EXPECT_EQ(files[0].Size, 5);
    EXPECT_TRUE(files[0].Checksum.empty());
    EXPECT_EQ(utility::format_rfc3339(files[0].Date), "2024-03-01T00:00:00-05:00");
    EXPECT_EQ(utility::format_rfc3339(files[3].Date), "2024-03-05T00:00:00-05:00");
}

TEST_F(LogFolders, DatesAreLocalMidnightAcrossDaylightSaving) {
    utility::time_point t;
    ASSERT_FALSE(lstore::parseDate("2024-03-10.access.log", t));
    EXPECT_EQ(utility::format_rfc3339(t), "2024-03-10T00:00:00-05:00");
    ASSERT_FALSE(lstore::parseDate("2024-03-11.access.log", t));
    EXPECT_EQ(utility::format_rfc3339(t), "2024-03-11T00:00:00-04:00");
    auto e = lstore::parseDate("2024-3-11.access.log", t);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "cannot parse date from the log file name: 2024-3-11.access.log");
    EXPECT_TRUE(lstore::parseDate("2023-02-29.access.log", t));
    EXPECT_FALSE(lstore::parseDate("2024-02-29.access.log", t));
}

TEST_F(LogFolders, AllFoldersTogetherAndTheLastOfEach) {
    tree.write("a/2024-03-01.access.log", "");
    tree.write("a/2024-03-03.access.log", "");
    tree.write("b/2024-03-01.access.log", "");
    tree.write("b/2024-03-02.access.log", "");
    tree.mkdir("empty");
    const std::vector<std::string> folders{tree.path("a"), tree.path("b"), tree.path("empty"), tree.path("missing")};
    const auto all = lstore::EnumerateAll(folders);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].Name, "2024-03-01.access.log");
    EXPECT_EQ(all[1].Name, "2024-03-01.access.log");
    EXPECT_NE(all[0].Path, all[1].Path);
    EXPECT_EQ(all[2].Path, tree.path("b") + "/2024-03-02.access.log");
    EXPECT_EQ(all[3].Path, tree.path("a") + "/2024-03-03.access.log");
    const auto last = lstore::EnumerateLast(folders);
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(last[0].Path, tree.path("b") + "/2024-03-02.access.log");
    EXPECT_EQ(last[1].Path, tree.path("a") + "/2024-03-03.access.log");
    EXPECT_TRUE(lstore::EnumerateAll({}).empty());
}

TEST_F(LogFolders, TheCheckedListingReportsWhatTheQuietOneKeepsToItself) {
    tree.write("a/2024-03-01.access.log", "");
    tree.write("a/2024-02-30.access.log", "");
    tree.write("a/2024-13-01.access.log", "");
    tree.write("a/2024-3-01.access.log", "");  // not of the log form at all
    tree.write("a/notes.txt", "");
    std::vector<lstore::File> files;
    std::vector<std::string> passed_over;
    ASSERT_FALSE(lstore::ListFolder(tree.path("a"), files, &passed_over));
    EXPECT_EQ(names(files), (std::vector<std::string>{"2024-03-01.access.log"}));
    std::sort(passed_over.begin(), passed_over.end());
    EXPECT_EQ(passed_over, (std::vector<std::string>{"2024-02-30.access.log", "2024-13-01.access.log"}));

    // A folder not created yet holds no logs; a name that is no folder cannot be listed.
    passed_over.clear();
    EXPECT_FALSE(lstore::ListFolder(tree.path("missing"), files, &passed_over));
    EXPECT_TRUE(files.empty());
    const auto not_a_folder = tree.write("plain", "");
    const auto e = lstore::ListFolder(not_a_folder, files, &passed_over);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "open " + not_a_folder + ": not a directory");
    EXPECT_TRUE(files.empty());
    EXPECT_TRUE(passed_over.empty());
    EXPECT_TRUE(lstore::EnumerateFolder(not_a_folder).empty());
}

TEST_F(LogFolders, FileRecordsKeepTheirStateFileKeys) {
    lstore::File f;
    ASSERT_FALSE(lstore::NewFile("/logs/2024-03-01.access.log", "2024-03-01.access.log", 42, f));
    EXPECT_EQ(utility::to_json(f),
              "{\n    \"name\": \"2024-03-01.access.log\",\n    \"path\": \"/logs/2024-03-01.access.log\",\n"
              "    \"date\": \"2024-03-01T00:00:00-05:00\",\n    \"size\": 42,\n    \"checksum\": \"\"\n}");
}

}  // namespace
