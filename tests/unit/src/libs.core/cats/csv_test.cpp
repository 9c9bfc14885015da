#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs.core/cats/base.hpp"
#include "libs.core/cats/csv.hpp"
#include "tests/unit/src/libs.core/cats/db_folder.hpp"
#include "tests/unit/support/error_of.hpp"
#include "tests/unit/support/temp_dir.hpp"
#include "tests/unit/support/unprivileged.hpp"

namespace fs = std::filesystem;
using cats_test::write_database;
using cats_test::write_file;
using ostrany::test::error_of;

namespace {

TEST(CategoryCandidates, HostsBecomeTheirParentNamesMostSpecificFirst) {
    struct row {
        std::string host;
        std::vector<std::string> names;
    };
    const std::vector<row> table{
        {"a.b.c.d", {"a.b.c.d", "b.c.d", "c.d", "d"}},
        {"b.c", {"b.c", "c"}},
        {"c", {}},
        {"", {}},
        {"...", {}},
        {"a.b.c.", {"a.b.c", "b.c", "c"}},
        {" a . b..c\t", {"a.b.c", "b.c", "c"}},  // blanks around labels and empty labels vanish
        {".b.c", {"b.c", "c"}},
        {"A.B.c", {"A.B.c", "B.c", "c"}},  // letter case is kept
    };
    for (const auto& r : table) EXPECT_EQ(cats::domain_candidates(r.host), r.names) << r.host;
    EXPECT_EQ(cats::split_labels(" a .\tb. "), (std::vector<std::string>{"a", "b"}));
}

// One label's file and the mask a host gets from it.
struct walk_case {
    const char* rows;
    const char* host;
    std::uint64_t mask;
};

class CsvWalk : public ::testing::TestWithParam<walk_case> {};

TEST_P(CsvWalk, FindsTheFirstParentWithANonZeroMask) {
    ostrany::test::temp_dir dir;
    write_database(dir.path(), {{"c", GetParam().rows}, {"com", "x.com,16\n"}});
    const auto kernel = cats::csv::kernel_factory(dir.path().string());
    EXPECT_EQ(kernel->detect(GetParam().host), GetParam().mask) << GetParam().rows << " / " << GetParam().host;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CsvWalk,
    ::testing::Values(walk_case{"b.c,4\n", "a.b.c", 4}, walk_case{"a.b.c,2\nb.c,4\n", "a.b.c", 2},
                      walk_case{"a.b.c,0\nb.c,4\n", "a.b.c", 4},  // a zero mask counts as absent
                      walk_case{"b.c,4\n", "c", 0}, walk_case{"b.c,4\n", "", 0}, walk_case{"b.c,4\n", "...", 0},
                      walk_case{"b.c,4\n", "a.b.c.", 4}, walk_case{"b.c,4\n", "A.B.C", 0},  // byte exact
                      walk_case{"b.c,4\n", "x.b.com", 0},                                   // another label's file
                      walk_case{"b.c,4\nb.c,8\n", "b.c", 4},  // the first of equal rows
                      walk_case{"b.c,4,1\n", "b.c", 0}, walk_case{"b.c\n", "b.c", 0},
                      walk_case{"b.c,4abc\n", "b.c", 4}, walk_case{"b.c, +4\n", "b.c", 4},
                      walk_case{"a.c,1\r\nb.c,4\r\n\r\nz.c,8", "z.c", 8},  // CR LF, blank line, no final LF
                      walk_case{"a.c,1\r\nb.c,4\r\n\r\nz.c,8", "b.c", 4}, walk_case{"name,4\n", "name", 0},
                      walk_case{"a.b.c,2\nab.c,1\nb.c,4\nba.c,8\nbb.c,32\n", "bb.c", 32},
                      walk_case{"a.b.c,2\nab.c,1\nb.c,4\nba.c,8\nbb.c,32\n", "ab.c", 1},
                      walk_case{"b.c,4\n\xc3\xa9.c,8\n", "\xc3\xa9.c", 8}));  // bytes compare unsigned

TEST(CsvDatabase, EmptyTablesLoad) {
    ostrany::test::temp_dir dir;
    write_file(dir.path() / "index.json", R"({"module":"cats","format":"csv","created":"","files":[]})");
    EXPECT_EQ(cats::csv::kernel_factory(dir.path().string())->detect("a.b.com"), 0u);

    // A file of zero bytes cannot be mapped, and holds no rows.
    write_database(dir.path(), {{"com", ""}, {"net", "a.net,4\n"}});
    const auto kernel = cats::csv::kernel_factory(dir.path().string());
    EXPECT_EQ(kernel->detect("a.com"), 0u);
    EXPECT_EQ(kernel->detect("a.net"), 4u);
    EXPECT_EQ(kernel->engines().at("com")->rows(), 0u);
}

TEST(CsvDatabase, IndexNamesPickTheFiles) {
    ostrany::test::temp_dir dir;
    write_file(dir.path() / "one.csv", "name,x\nb.com,4\n");
    write_file(dir.path() / "two.csv", "name,x\nb.com,8\n");
    write_file(dir.path() / "com.csv", "name,x\nb.com,2\n");
    // The later of two entries for one label wins; an empty name is skipped; a file the index does not
    // name is never read.
    write_file(dir.path() / "index.json",
               R"({"module":"cats","format":"csv","files":[{"name":"com"},{"name":""},{"name":"com"}]})");
    EXPECT_EQ(cats::csv::kernel_factory(dir.path().string())->detect("b.com"), 2u);
}

TEST(CsvDatabase, BrokenFoldersFailWithTheirReason) {
    struct row {
        std::string index;            // the index text, or "" to keep the default one
        std::string com;              // com.csv, or "-" for none
        std::string expected;         // the whole message, with <f> for the folder
        bool prefix_only = false;
    };
    const std::string good = R"({"module":"cats","format":"csv","files":[{"name":"com"}]})";
    const std::vector<row> table{
        {R"({"module":"Cats","format":"csv","files":[]})", "-",
         "index file of database folder at <f> is invalid, module must be 'cats'"},
        {R"({"module":"cats","format":"CSV","files":[]})", "-",
         "index file of database folder at <f> is invalid, format must be 'csv'"},
        {R"({"module":"cats","format":"csv","files":[{"name":"../com"}]})", "-",
         "index file of database folder at <f> is invalid, bad file name '../com'"},
        {R"({"module":"cats","format":"csv","files":[{"name":"a/b"}]})", "-",
         "index file of database folder at <f> is invalid, bad file name 'a/b'"},
        {R"({"module":"cats","format":"csv","files":[{"name":".."}]})", "-",
         "index file of database folder at <f> is invalid, bad file name '..'"},
        {R"({"module":"cats","format":"csv","files":[{"name":"a\\b"}]})", "-",
         "index file of database folder at <f> is invalid, bad file name 'a\\b'"},
        {good, "-", "the passed in path is not a regular file:<f>/com.csv"},
        {good, "name,x\nb.com,abc\n", "stoll"},
        {good, "name,x\nb.com,99999999999999999999\n", "stoll"},
        {"{\"module\":\"cats\",", "-", "load_json - cannot parse contents as json, file: <f>/index.json, error: ", true},
        {R"({"module":"cats","format":"csv","files":[1,]})", "-",
         "load_json - cannot parse contents as json, file: <f>/index.json, error: ", true},
    };
    for (const auto& r : table) {
        ostrany::test::temp_dir dir;
        const std::string f = dir.path().string();
        write_file(dir.path() / "index.json", r.index);
        if (r.com != "-") write_file(dir.path() / "com.csv", r.com);
        std::string expected = r.expected;
        for (auto at = expected.find("<f>"); at != std::string::npos; at = expected.find("<f>"))
            expected.replace(at, 3, f);
        const auto error = error_of([&] { cats::csv::kernel_factory(f); });
        if (r.prefix_only)
            EXPECT_EQ(error.substr(0, expected.size()), expected) << r.index;
        else
            EXPECT_EQ(error, expected) << r.index << " / " << r.com;
    }
}

TEST(CsvDatabase, MissingPiecesFail) {
    ostrany::test::temp_dir dir;
    const std::string f = dir.path().string();
    EXPECT_EQ(error_of([&] { cats::csv::kernel_factory(f + "/none"); }), "the passed in path is not a folder:" + f + "/none");
    EXPECT_EQ(error_of([&] { cats::csv::kernel_factory(f); }), "cats::csv - file not found at " + f + "/index.json");
    // A listed CSV that is a folder or a link is no table.
    write_database(dir.path(), {{"com", "b.com,4\n"}});
    fs::rename(dir.path() / "com.csv", dir.path() / "real.csv");
    fs::create_symlink(dir.path() / "real.csv", dir.path() / "com.csv");
    EXPECT_EQ(error_of([&] { cats::csv::kernel_factory(f); }), "the passed in path is not a regular file:" + f + "/com.csv");
    fs::remove(dir.path() / "com.csv");
    fs::create_directory(dir.path() / "com.csv");
    EXPECT_EQ(error_of([&] { cats::csv::kernel_factory(f); }), "the passed in path is not a regular file:" + f + "/com.csv");
    // Keys of the wrong kind are the JSON library's errors.
    for (const char* index : {R"([])", R"({"format":"csv","files":[]})", R"({"module":"cats","format":"csv"})",
                              R"({"module":"cats","format":"csv","files":[{"raw":"00"}]})",
                              R"({"module":1,"format":"csv","files":[]})"}) {
        write_file(dir.path() / "index.json", index);
        EXPECT_NE(error_of([&] { cats::csv::kernel_factory(f); }), "") << index;
    }
}

TEST(CsvDatabase, AListedCsvThatCannotBeReadIsInaccessible) {
    ostrany::test::temp_dir dir;
    write_database(dir.path(), {{"com", "b.com,4\n"}});
    const auto csv = dir.path() / "com.csv";
    fs::permissions(csv, fs::perms::none);
    EXPECT_EQ(ostrany::test::unprivileged(
                  dir.path(), [&] { return error_of([&] { cats::csv::kernel_factory(dir.path().string()); }); }),
              "the " + csv.string() + " file does not exist or is not accessible");
}

TEST(CsvDatabase, TheIndexCopiesNoText) {
    ostrany::test::temp_dir dir;
    std::string rows;
    for (int i = 0; i < 1000; ++i) rows += "h" + std::to_string(100000 + i) + ".com," + std::to_string(i + 1) + "\n";
    write_database(dir.path(), {{"com", rows}});
    const auto engine = cats::csv::engine_factory((dir.path() / "com.csv").string(), true);
    EXPECT_EQ(engine->rows(), 1000u);
    EXPECT_LE(engine->index_bytes(), 1002 * 24u);  // one entry per line reserved up front, no regrowth
    EXPECT_EQ(engine->detect("h100500.com"), 501u);
    EXPECT_EQ(engine->detect("x.h100500.com"), 0u);  // exact: no parent walk
    const auto walking = cats::csv::engine_factory((dir.path() / "com.csv").string(), false);
    EXPECT_EQ(walking->detect("x.h100500.com"), 501u);
}

}  // namespace
