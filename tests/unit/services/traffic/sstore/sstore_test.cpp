// The stats folder listings over fixture folders: which names count as day databases, the skip of
// names that are no calendar date and of files gone before their size is read, and the local
// midnight of each file's date.
#include "services/traffic/sstore/sstore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "day_db.hpp"
#include "temp_tree.hpp"

namespace {

using strings = std::vector<std::string>;

strings texts(const std::vector<utility::error>& errors) {
    strings out;
    for (const auto& e : errors) out.push_back(e.text());
    return out;
}

struct listings {
    strings dates, months, years;
    std::vector<sstore::File> files;
    std::vector<utility::error> skipped_dates, skipped_files;
};

listings list(const std::string& folder) {
    listings l;
    auto e = sstore::AvailableDates(folder, l.dates, &l.skipped_dates);
    EXPECT_FALSE(e) << e.text();
    e = sstore::AvailableMonths(folder, l.months);
    EXPECT_FALSE(e) << e.text();
    e = sstore::AvailableYears(folder, l.years);
    EXPECT_FALSE(e) << e.text();
    e = sstore::AvailableFiles(folder, l.files, &l.skipped_files);
    EXPECT_FALSE(e) << e.text();
    return l;
}

TEST(StatsFolder, ListsTheDayDatabasesByNameOnly) {
    struct kase {
        const char* what;
        strings files, folders;
        strings dates, months, years;
        strings skipped;
    } cases[] = {
        {"day databases beside other files",
         {"2026-12-14.sqlite", "2026-12-13.sqlite", "realtime.sqlite", "history.state", "gatherd.lock"}, {},
         {"2026-12-13", "2026-12-14"}, {"2026-12"}, {"2026"}, {}},
        {"names that only look alike",
         {"2026-1-05.sqlite", "2026-12-14.sqlite.temp", "2026-12-14.SQLITE", "x2026-12-14.sqlite", "2026-12-14.sqlite3",
          "2026-12-1a.sqlite"},
         {}, {}, {}, {}, {}},
        {"a folder of that name counts", {"2026-12-14.sqlite"}, {"2026-11-30.sqlite"},
         {"2026-11-30", "2026-12-14"}, {"2026-11", "2026-12"}, {"2026"}, {}},
        {"names that are no calendar date drop out of every list",
         {"2026-02-30.sqlite", "2026-13-01.sqlite", "2026-00-10.sqlite", "2026-03-00.sqlite", "2026-03-01.sqlite",
          "2025-12-31.sqlite"},
         {},
         {"2025-12-31", "2026-03-01"}, {"2025-12", "2026-03"}, {"2025", "2026"},
         {"2026-00-10.sqlite: parsing time \"2026-00-10\": month out of range",
          "2026-02-30.sqlite: parsing time \"2026-02-30\": day out of range",
          "2026-03-00.sqlite: parsing time \"2026-03-00\": day out of range",
          "2026-13-01.sqlite: parsing time \"2026-13-01\": month out of range"}},
        {"29 February only in a leap year", {"2024-02-29.sqlite", "2026-02-29.sqlite"}, {}, {"2024-02-29"},
         {"2024-02"}, {"2024"}, {"2026-02-29.sqlite: parsing time \"2026-02-29\": day out of range"}},
        {"an empty folder", {}, {}, {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        services_test::temp_tree tree;
        for (const auto& f : c.files) tree.write(f, "0123456789");
        for (const auto& d : c.folders) tree.mkdir(d);
        const auto l = list(tree.root());
        EXPECT_EQ(l.dates, c.dates);
        EXPECT_EQ(l.months, c.months);
        EXPECT_EQ(l.years, c.years);
        EXPECT_EQ(texts(l.skipped_dates), c.skipped);
        EXPECT_EQ(texts(l.skipped_files), c.skipped);
        ASSERT_EQ(l.files.size(), c.dates.size());
        for (std::size_t i = 0; i < l.files.size(); ++i) {
            const auto& f = l.files[i];
            EXPECT_EQ(f.Name, c.dates[i] + ".sqlite");
            EXPECT_EQ(f.Path, tree.root() + "/" + f.Name);
            struct stat st{};
            ASSERT_EQ(::stat(f.Path.c_str(), &st), 0);
            EXPECT_EQ(f.Size, static_cast<std::int64_t>(st.st_size)) << f.Name;
        }
    }
}

TEST(StatsFolder, TheDateIsLocalMidnight) {
    struct kase {
        const char* tz;
        const char* name;
        const char* utc;  // RFC 3339 of the instant in UTC
    } cases[] = {
        {"CET-1", "2026-12-14.sqlite", "2026-12-13T23:00:00Z"},
        {"UTC0", "2026-12-14.sqlite", "2026-12-14T00:00:00Z"},
        {"Europe/Berlin", "2026-07-01.sqlite", "2026-06-30T22:00:00Z"},
        {"America/New_York", "2026-03-08.sqlite", "2026-03-08T05:00:00Z"},  // the day the clock goes forward
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tz);
        generator_test::zone tz(c.tz);
        services_test::temp_tree tree;
        tree.write(c.name, "x");
        std::vector<sstore::File> files;
        ASSERT_FALSE(sstore::AvailableFiles(tree.root(), files));
        ASSERT_EQ(files.size(), 1u);
        utility::time_point utc = files[0].Date;
        utc.offset = 0;
        EXPECT_EQ(utility::format_rfc3339(utc), c.utc);
        EXPECT_EQ(utility::to_json_compact(files[0]),
                  "{\"name\":\"" + std::string(c.name) + "\",\"path\":\"" + tree.root() + "/" + c.name +
                      "\",\"date\":\"" + utility::format_rfc3339(files[0].Date) + "\",\"size\":1}");
    }
}

TEST(StatsFolder, AFolderThatCannotBeListedFailsEveryListing) {
    services_test::temp_tree tree;
    const std::string missing = tree.path("nowhere");
    strings out{"stale"};
    std::vector<sstore::File> files{sstore::File{}};
    for (auto* op : {&sstore::AvailableDates, &sstore::AvailableMonths, &sstore::AvailableYears}) {
        auto e = op(missing, out, nullptr);
        ASSERT_TRUE(e);
        EXPECT_EQ(e.text(), "open " + missing + ": no such file or directory");
        EXPECT_TRUE(out.empty());
    }
    EXPECT_TRUE(sstore::AvailableFiles(missing, files));
    EXPECT_TRUE(files.empty());
}

// A dangling link stands for a file the purger removed between the listing and the size query: the
// listing of names sees it, the size query finds nothing.
TEST(StatsFolder, AFileGoneBeforeItsSizeIsReadIsSkipped) {
    services_test::temp_tree tree;
    tree.write("2026-12-13.sqlite", "abc");
    std::filesystem::create_symlink(tree.path("gone"), tree.path("2026-12-14.sqlite"));
    std::vector<sstore::File> files;
    std::vector<utility::error> skipped;
    auto e = sstore::AvailableFiles(tree.root(), files, &skipped);
    ASSERT_FALSE(e) << e.text();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].Name, "2026-12-13.sqlite");
    EXPECT_EQ(files[0].Size, 3);
    EXPECT_EQ(texts(skipped), strings{"stat " + tree.path("2026-12-14.sqlite") + ": no such file or directory"});
}

}  // namespace
