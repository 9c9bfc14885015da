// Finding the day, month and year folders of a report tree.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "services/traffic/rstore/rstore.hpp"
#include "temp_tree.hpp"

namespace {

using services_test::temp_tree;

class ReportFolders : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", "Europe/Berlin", 1);
        ::tzset();
        // Everything a report tree holds besides its report folders, and names that only look like them.
        for (const char* d : {"2026-05-01", "2026-05-02", "2025-02-30", "2026-05-05.temp", "realtime", "2026-05",
                              "2025-13", "2026", "2025", "12345", "2026-5", "2026-05-1", "x2026"})
            tree.mkdir("r/" + std::string(d));
        for (const char* f : {"2026-05-03", "2026-06", "2024", "days.json", "reporter.history.lock"})
            tree.write("r/" + std::string(f), "");
        tree.mkdir("elsewhere/2026-05-04");
        // Links are no report folders, even to a folder.
        ::symlink(tree.path("elsewhere/2026-05-04").c_str(), tree.path("r/2026-05-04").c_str());
        ::symlink(tree.path("elsewhere").c_str(), tree.path("r/2027").c_str());
        ::symlink(tree.path("elsewhere").c_str(), tree.path("r/2027-01").c_str());
    }
    void TearDown() override {
        ::unsetenv("TZ");
        ::tzset();
    }
    temp_tree tree;
};

std::vector<std::string> names(const std::vector<rstore::Folder>& folders) {
    std::vector<std::string> out;
    for (const auto& f : folders) out.push_back(f.Name);
    return out;
}

using strings = std::vector<std::string>;

TEST_F(ReportFolders, NamesOfRealFoldersOnly) {
    const auto dir = tree.path("r");
    strings out;
    ASSERT_FALSE(rstore::AvailableDates(dir, out));
    EXPECT_EQ(out, (strings{"2025-02-30", "2026-05-01", "2026-05-02"}));
    ASSERT_FALSE(rstore::AvailableMonths(dir, out));
    EXPECT_EQ(out, (strings{"2025-13", "2026-05"}));
    ASSERT_FALSE(rstore::AvailableYears(dir, out));
    EXPECT_EQ(out, (strings{"2025", "2026"}));
}

TEST_F(ReportFolders, FoldersWithTheirDatesAndTheNamesThatAreNoDates) {
    const auto dir = tree.path("r");
    struct {
        decltype(&rstore::AvailableDailyReports) list;
        strings names, dates, skipped;
        int type;
    } const cases[] = {
        {rstore::AvailableDailyReports, {"2026-05-01", "2026-05-02"},
         {"2026-05-01T00:00:00+02:00", "2026-05-02T00:00:00+02:00"}, {"2025-02-30"}, rstore::Day},
        {rstore::AvailableMonthlyReports, {"2026-05"}, {"2026-05-01T00:00:00+02:00"}, {"2025-13"}, rstore::Month},
        {rstore::AvailableYearlyReports, {"2025", "2026"},
         {"2025-01-01T00:00:00+01:00", "2026-01-01T00:00:00+01:00"}, {}, rstore::Year},
    };
    for (const auto& c : cases) {
        std::vector<rstore::Folder> out;
        strings skipped;
        ASSERT_FALSE(c.list(dir, out, &skipped));
        EXPECT_EQ(names(out), c.names);
        EXPECT_EQ(skipped, c.skipped);
        for (std::size_t i = 0; i < out.size() && i < c.dates.size(); ++i) {
            EXPECT_EQ(utility::format_rfc3339(out[i].Date), c.dates[i]);
            EXPECT_EQ(out[i].Path, dir + "/" + out[i].Name);
            EXPECT_EQ(out[i].Type, c.type);
            EXPECT_EQ(out[i].Size, 0);
        }
        // Without a place for them the stray names still drop out quietly.
        ASSERT_FALSE(c.list(dir, out, nullptr));
        EXPECT_EQ(names(out), c.names);
    }
}

TEST_F(ReportFolders, AMissingTreeIsEmptyAndAnUnlistableOneAnError) {
    std::vector<rstore::Folder> out;
    EXPECT_FALSE(rstore::AvailableDailyReports(tree.path("not-yet"), out));
    EXPECT_TRUE(out.empty());
    const auto plain = tree.path("r/days.json");
    for (auto list : {rstore::AvailableDailyReports, rstore::AvailableMonthlyReports, rstore::AvailableYearlyReports}) {
        const auto e = list(plain, out, nullptr);
        ASSERT_TRUE(e);
        EXPECT_EQ(e.text(), "open " + plain + ": not a directory");
        EXPECT_TRUE(out.empty());
    }
}

}  // namespace
