// The re-categorizer's reader of the installed category database: one CSV file, then the checked
// folder, then exact-name lookups.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>

#include "cats_db.hpp"
#include "services/cats/csvfile/csvfile.hpp"
#include "services/cats/csvfolder/csvfolder.hpp"
#include "temp_tree.hpp"

namespace {

using cats_store_test::md5sum;
using cats_store_test::write_db;
using services_test::temp_tree;

TEST(CsvFile, RowsAndTheirFaults) {
    struct Case {
        const char* what;
        std::string text;
        std::map<std::string, std::uint64_t> entries;  // when the load succeeds
        std::string error;                              // "%s" stands for the path
    } cases[] = {
        {"heading skipped, rows read", "name,categories\na.com,4\nb.com,18446744073709551615\n",
         {{"a.com", 4}, {"b.com", 18446744073709551615ULL}}, ""},
        {"commented row with a number is ignored", "name,categories\n#a.com,4\nb.com,8\n", {{"b.com", 8}}, ""},
        {"comment after the name is cut, blanks trimmed", "name,categories\n  c.com # old,16\n", {{"c.com", 16}}, ""},
        {"commented row with a non-number is refused", "name,categories\n#a.com,x4\n", {},
         "cannot parse categories x4 of the domain #a.com record in file %s as int64, error: parsing \"x4\": invalid syntax"},
        {"negative mask is refused", "name,categories\na.com,-4\n", {},
         "cannot parse categories -4 of the domain a.com record in file %s as int64, error: parsing \"-4\": invalid syntax"},
        {"mask beyond 64 bits is refused", "name,categories\na.com,18446744073709551616\n", {},
         "cannot parse categories 18446744073709551616 of the domain a.com record in file %s as int64, error: "
         "parsing \"18446744073709551616\": value out of range"},
        {"three fields in a row", "name,categories\na.com,4,x\n", {},
         "failed to read record in file %s: record on line 2: wrong number of fields (3 instead of 2)"},
        {"three fields in the heading", "name,categories,more\na.com,4,x\n", {},
         "csv record in file %s does not contain two items [name categories more]"},
        {"single field in a row", "name,categories\na.com\n", {},
         "failed to read record in file %s: record on line 2: wrong number of fields (1 instead of 2)"},
        {"single-field file", "name\n", {}, "csv record in file %s does not contain two items [name]"},
        {"quoted fields read", "\"name\",\"categories\"\r\n\"a,b.com\",\"32\"\r\n\"q\"\"x.com\",64\r\n",
         {{"a,b.com", 32}, {"q\"x.com", 64}}, ""},
        {"later duplicate wins", "name,categories\na.com,4\nb.com,1\na.com,8\n", {{"a.com", 8}, {"b.com", 1}}, ""},
        {"unclosed quote", "name,categories\n\"a.com,4\n", {},
         "failed to read record in file %s: parse error on line 2, column 1: quoted field is not closed before the "
         "end of the input"},
        {"blank lines skipped, empty file has no rows", "\n\n", {}, ""},
    };
    for (const auto& c : cases) {
        temp_tree t;
        const auto path = t.write("com.csv", c.text);
        csvfile::Searcher s;
        s.ID = "before";
        const auto e = csvfile::NewSearcher(path, "com", s);
        if (c.error.empty()) {
            ASSERT_FALSE(e) << c.what << ": " << e.text();
            EXPECT_EQ(s.ID, "com");
            const std::map<std::string, std::uint64_t> got(s.Entries.begin(), s.Entries.end());
            EXPECT_EQ(got, c.entries) << c.what;
        } else {
            std::string want = c.error;
            want.replace(want.find("%s"), 2, path);
            EXPECT_EQ(e.text(), want) << c.what;
            EXPECT_EQ(s.ID, "before") << c.what << ": a failed load leaves the table as it was";
        }
    }
}

TEST(CsvFile, IdAndFileErrors) {
    temp_tree t;
    const auto path = t.write("com.csv", "name,categories\n");
    csvfile::Searcher s;
    EXPECT_EQ(csvfile::NewSearcher(path, "", s).text(), "ID of definition file '" + path + "' is empty");
    EXPECT_EQ(csvfile::NewSearcher(t.path("none.csv"), "none", s).text(),
              "open " + t.path("none.csv") + ": no such file or directory");
}

TEST(CsvFolder, LoadErrorsWithTheirTexts) {
    const std::string good = "name,categories\nexample.com,4\n";
    struct Case {
        const char* what;
        std::function<std::string(const temp_tree&)> make;  // gives the folder
        std::string id;
        std::function<std::string(const std::string&)> error;  // from the folder
    } cases[] = {
        {"empty id", [&](const temp_tree& t) { return write_db(t, "db", {{"com", good, ""}}); }, "",
         [](const std::string& f) { return "ID of definition folder '" + f + "' is empty"; }},
        {"missing folder", [](const temp_tree& t) { return t.path("nowhere"); }, "categories_default",
         [](const std::string& f) { return "definition folder '" + f + "' does not exist or is not accessible"; }},
        {"missing index", [](const temp_tree& t) { return t.mkdir("db"); }, "categories_default",
         [](const std::string& f) { return "cannot find index JSON at path '" + f + "/index.json'"; }},
        {"module", [&](const temp_tree& t) { return write_db(t, "db", {{"com", good, ""}}, "Cats"); },
         "categories_default",
         [](const std::string&) { return std::string("module field found in categories index is not 'cats' - it is 'Cats'"); }},
        {"format", [&](const temp_tree& t) { return write_db(t, "db", {{"com", good, ""}}, "cats", "json"); },
         "categories_default",
         [](const std::string&) { return std::string("format field found in categories index is not 'csv' - it is 'json'"); }},
        {"listed file missing",
         [&](const temp_tree& t) {
             const auto f = write_db(t, "db", {{"com", good, ""}, {"org", good, ""}});
             std::remove((f + "/org.csv").c_str());
             return f;
         },
         "categories_default",
         [](const std::string& f) { return "cannot find csv file from index at path '" + f + "/org.csv'"; }},
        {"lower-case digest refused",
         [&](const temp_tree& t) {
             auto lower = md5sum(t.write("x.csv", good));
             for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
             return write_db(t, "db", {{"com", good, lower}});
         },
         "categories_default",
         [&](const std::string& f) {
             auto lower = md5sum(f + "/com.csv");
             const auto upper = lower;
             for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
             return "expected checksum of file " + f + "/com.csv is incorrect (" + upper + " != " + lower + ")";
         }},
        {"file changed after the index",
         [&](const temp_tree& t) {
             t.write("x.csv", good);
             const auto f = write_db(t, "db", {{"com", good, ""}});
             t.write("db/com.csv", good + "late.com,8\n");
             return f;
         },
         "categories_default",
         [&](const std::string& f) {
             return "expected checksum of file " + f + "/com.csv is incorrect (" + md5sum(f + "/com.csv") + " != " +
                    md5sum(f + "/../x.csv") + ")";
         }},
        {"a file's row fault passes through",
         [](const temp_tree& t) { return write_db(t, "db", {{"com", "name,categories\na.com,4,4\n", ""}}); },
         "categories_default",
         [](const std::string& f) {
             return "failed to read record in file " + f +
                    "/com.csv: record on line 2: wrong number of fields (3 instead of 2)";
         }},
        {"name leaving the folder",
         [&](const temp_tree& t) {
             t.write("outside.csv", good);
             t.write("db/index.json", R"({"module":"cats","format":"csv","files":[{"name":"../outside","raw":")" +
                                          md5sum(t.path("outside.csv")) + R"("}]})");
             return t.path("db");
         },
         "categories_default",
         [](const std::string& f) {
             return "index file of database folder at " + f + " is invalid, bad file name '../outside'";
         }},
    };
    for (const auto& c : cases) {
        temp_tree t;
        const auto folder = c.make(t);
        csvfolder::Searcher s;
        s.ID = "before";
        const auto e = csvfolder::NewSearcher(folder, c.id, s);
        EXPECT_EQ(e.text(), c.error(folder)) << c.what;
        EXPECT_EQ(s.ID, "before") << c.what;
    }
}

TEST(CsvFolder, IndexThatIsNotJsonFailsWithTheReadersText) {
    temp_tree t;
    t.write("db/index.json", "{\"module\": \"cats\",");
    csvfolder::Searcher s;
    const auto e = csvfolder::NewSearcher(t.path("db"), "categories_default", s);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text().rfind("json: ", 0), 0u) << e.text();
}

TEST(CsvFolder, SearchFindsExactNamesOnly) {
    temp_tree t;
    const auto folder = write_db(t, "db",
                                 {{"com", "name,categories\nexample.com,4\nzero.com,0\n", ""},
                                  {"org", "name,categories\ndebian.org,8\n", ""}});
    csvfolder::Searcher s;
    ASSERT_FALSE(csvfolder::NewSearcher(folder, "categories_default", s));
    struct Case {
        std::string domain;
        std::string id;
        std::uint64_t mask;
    } cases[] = {
        {"example.com", "categories_default/com", 4},
        {"www.example.com", "categories_default", 0},  // parents are the caller's to try
        {"EXAMPLE.COM", "categories_default", 0},
        {"Example.com", "categories_default", 0},
        {"zero.com", "categories_default", 0},
        {"com", "categories_default", 0},
        {"localhost", "categories_default", 0},
        {"example.com.", "categories_default", 0},
        {"debian.org", "categories_default/org", 8},
        {"example.net", "categories_default", 0},
        {"", "categories_default", 0},
    };
    for (const auto& c : cases) {
        const auto v = s.Search(c.domain);
        EXPECT_EQ(v.ID, c.id) << c.domain;
        EXPECT_EQ(v.Domain, c.domain);
        EXPECT_EQ(v.Categories, c.mask) << c.domain;
    }
}

TEST(CsvFolder, UpperCaseDigestsOfTheFixtureDatabaseLoad) {
    csvfolder::Searcher s;
    const auto e = csvfolder::NewSearcher(OSTRANY_SOURCE_DIR "/tests/fixtures/cats/small", "categories_default", s);
    ASSERT_FALSE(e) << e.text();
    EXPECT_EQ(s.Searchers.size(), 3u);
    EXPECT_EQ(s.Search("xn--80aswg.xn--p1ai").ID, "categories_default/xn--p1ai");
    EXPECT_EQ(s.Search("zz.com").Categories, std::uint64_t{1} << 62);
}

}  // namespace
