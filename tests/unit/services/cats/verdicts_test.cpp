// The verdict folders: JSON category files loaded, changed in memory and saved back whole.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "kill_at_step.hpp"
#include "platform/files/files.hpp"
#include "services/cats/refile/refile.hpp"
#include "services/cats/refolder/refolder.hpp"
#include "temp_tree.hpp"

namespace {

using services_test::read_file;
using services_test::temp_tree;

// One record as the store writes it.
std::string record_text(const std::string& domain, const std::string& categories, const std::string& confidence,
                        const std::string& comment, const std::string& date) {
    return "    {\n        \"domain\": \"" + domain + "\",\n        \"categories\": " + categories +
           ",\n        \"confidence\": " + confidence + ",\n        \"comment\": \"" + comment +
           "\",\n        \"date\": \"" + date + "\"\n    }";
}

std::string file_text(const std::vector<std::string>& records) {
    if (records.empty()) return "[]";
    std::string s = "[\n";
    for (std::size_t i = 0; i < records.size(); ++i) s += records[i] + (i + 1 < records.size() ? ",\n" : "\n");
    return s + "]";
}

refile::Domain verdict(const std::string& domain, std::vector<std::string> categories, float confidence = 0.9f) {
    refile::Domain d;
    d.Name = domain;
    d.Categories = std::move(categories);
    d.Confidence = confidence;
    d.Comment = "why";
    EXPECT_TRUE(utility::parse_rfc3339("2026-12-16T10:00:00.25+01:00", d.Date));
    return d;
}

refolder::Searcher load(const std::string& folder, const std::string& id = "categories_ai") {
    refolder::Searcher s;
    const auto e = refolder::LoadSearcher(folder, id, s);
    EXPECT_FALSE(e) << e.text();
    return s;
}

TEST(VerdictFolder, LoadsOnlyFilesOfValidLabels) {
    temp_tree t;
    const std::string one = file_text({record_text("a.com", "[\n            \"advertising\"\n        ]", "0.5", "c",
                                                   "2026-12-16T10:00:00Z")});
    t.write("cat/com.json", one);
    t.write("cat/xn--p1ai.json", file_text({record_text("xn--80aswg.xn--p1ai", "[]", "1", "", "2026-12-16T10:00:00Z")}));
    // None of these is a category file of the folder.
    t.write("cat/Com.json", "not even json");
    t.write("cat/co-uk.json", "not even json");
    t.write("cat/index.json", "not even json");
    t.write("cat/org.json.temp", "not even json");
    t.write("cat/de.txt", "not even json");
    t.mkdir("cat/net.json");
    std::filesystem::create_symlink(t.path("cat/com.json"), t.path("cat/link.json"));

    std::vector<std::string> labels;
    ASSERT_FALSE(refolder::EnumerateFiles(t.path("cat"), labels));
    EXPECT_EQ(labels, (std::vector<std::string>{"com", "index", "xn--p1ai"}));

    auto s = load(t.path("cat"));
    EXPECT_EQ(s.ID, "categories_ai");
    ASSERT_EQ(s.Searchers.size(), 2u);
    ASSERT_TRUE(s.Find("a.com"));
    EXPECT_EQ(s.Searchers.at("com").Entries.at("a.com"), 4u);
    EXPECT_EQ(s.Searchers.at("com").File, t.path("cat/com.json"));
    ASSERT_TRUE(s.Find("XN--80ASWG.xn--P1AI"));
    EXPECT_EQ(s.Find("XN--80ASWG.xn--P1AI")->Name, "xn--80aswg.xn--p1ai");
}

TEST(VerdictFolder, LoadErrors) {
    temp_tree t;
    refolder::Searcher s;
    EXPECT_EQ(refolder::LoadSearcher(t.mkdir("cat"), "", s).text(), "ID of searcher with path '" + t.path("cat") + "' is empty");
    EXPECT_EQ(refolder::LoadSearcher(t.path("none"), "on_hold", s).text(),
              "definition folder '" + t.path("none") + "' does not exist or is not accessible");
    refile::Searcher f;
    EXPECT_EQ(refile::LoadSearcher(t.path("cat/com.json"), "", f).text(),
              "ID of definition file '" + t.path("cat/com.json") + "' is empty");
    // A missing file is an empty table.
    ASSERT_FALSE(refile::LoadSearcher(t.path("cat/com.json"), "com", f));
    EXPECT_TRUE(f.Domains.empty());
}

TEST(VerdictFolder, BadFilesFailTheLoadNamingTheFileAndStayAsTheyWere) {
    const std::string whole = file_text({record_text("a.com", "[]", "0.5", "c", "2026-12-16T10:00:00Z")});
    struct Case {
        const char* what;
        std::string text;
        std::string error_part;
    } cases[] = {
        {"truncated", whole.substr(0, whole.size() / 2), "json: "},
        {"not an array", "{}", "json: cannot unmarshal object"},
        {"bad date", file_text({record_text("a.com", "[]", "0.5", "c", "yesterday")}), "yesterday"},
        {"confidence of the wrong type", file_text({record_text("a.com", "[]", "\"high\"", "c", "2026-12-16T10:00:00Z")}),
         "cannot unmarshal string"},
    };
    for (const auto& c : cases) {
        temp_tree t;
        t.write("cat/com.json", c.text);
        t.write("cat/org.json", "[]");
        refolder::Searcher s;
        const auto e = refolder::LoadSearcher(t.path("cat"), "categories_ai", s);
        ASSERT_TRUE(e) << c.what;
        EXPECT_NE(e.text().find(t.path("cat/com.json")), std::string::npos) << c.what << ": " << e.text();
        EXPECT_NE(e.text().find(c.error_part), std::string::npos) << c.what << ": " << e.text();
        EXPECT_TRUE(s.Searchers.empty()) << c.what;
        EXPECT_EQ(read_file(t.path("cat/com.json")), c.text) << c.what;
    }
}

TEST(VerdictFolder, AddFindRemoveAndSaveRoundTrip) {
    temp_tree t;
    // Two records of one domain: the later wins and is the only one saved.
    t.write("cat/com.json",
            file_text({record_text("dup.com", "[]", "0.1", "first", "2026-12-01T00:00:00Z"),
                       record_text("keep.com", "[\n            \"games\"\n        ]", "0.75", "k", "2026-12-02T00:00:00Z"),
                       record_text("Dup.com", "[\n            \"dating\"\n        ]", "0.2", "second",
                                   "2026-12-03T00:00:00Z")}));
    auto s = load(t.path("cat"));
    ASSERT_TRUE(s.Find("dup.com"));
    EXPECT_EQ(s.Find("DUP.com")->Comment, "second");
    EXPECT_EQ(s.Searchers.at("com").Entries.at("dup.com"), std::uint64_t{1} << 13);

    // Names outside the table give mask 0, and the record is still found and kept.
    ASSERT_FALSE(s.Add(verdict("Odd.COM", {"not_a_category", "Games"}, 0.5f)));
    ASSERT_TRUE(s.Find("odd.com"));
    EXPECT_EQ(s.Find("odd.com")->Categories, (std::vector<std::string>{"not_a_category", "Games"}));
    EXPECT_EQ(s.Searchers.at("com").Entries.at("odd.com"), 0u);
    // A replaced record takes the new categories' mask.
    ASSERT_FALSE(s.Add(verdict("keep.com", {"games", "sports"})));
    EXPECT_EQ(s.Searchers.at("com").Entries.at("keep.com"), (std::uint64_t{1} << 24) | (std::uint64_t{1} << 47));
    // A new label gets its file at the save; an internationalized one too.
    ASSERT_FALSE(s.Add(verdict("www.debian.org", {"software_technology_hardware"})));
    ASSERT_FALSE(s.Add(verdict("xn--80aswg.XN--P1AI", {})));
    s.Remove("DUP.COM");
    s.Remove("never.com");
    s.Remove("nolabel");
    EXPECT_FALSE(s.Find("dup.com"));
    EXPECT_EQ(s.Searchers.at("com").Entries.count("dup.com"), 0u);
    EXPECT_FALSE(utility::file_exists(t.path("cat/org.json"))) << "nothing reaches the disk before the save";

    ASSERT_FALSE(refolder::SaveSearcher(s));
    const std::string date = "2026-12-16T10:00:00.25+01:00";
    EXPECT_EQ(read_file(t.path("cat/com.json")),
              file_text({record_text("keep.com", "[\n            \"games\",\n            \"sports\"\n        ]", "0.9",
                                     "why", date),
                         record_text("odd.com", "[\n            \"not_a_category\",\n            \"Games\"\n        ]",
                                     "0.5", "why", date)}));
    EXPECT_EQ(read_file(t.path("cat/org.json")),
              file_text({record_text("www.debian.org", "[\n            \"software_technology_hardware\"\n        ]", "0.9",
                                     "why", date)}));
    EXPECT_EQ(read_file(t.path("cat/xn--p1ai.json")), file_text({record_text("xn--80aswg.xn--p1ai", "[]", "0.9", "why", date)}));
    EXPECT_FALSE(utility::file_exists(t.path("cat/com.json.temp")));
    struct stat st {};
    ASSERT_EQ(::stat(t.path("cat/org.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // The next run reads back everything this one saved.
    auto again = load(t.path("cat"));
    EXPECT_EQ(again.Searchers.size(), 3u);
    EXPECT_TRUE(again.Find("xn--80aswg.xn--p1ai"));
    EXPECT_TRUE(again.Find("www.debian.org"));
    EXPECT_EQ(again.Searchers.at("com").Domains.size(), 2u);
}

TEST(VerdictFolder, AddRefusesDomainsWithoutALabelItCanKeep) {
    temp_tree t;
    auto s = load(t.mkdir("cat"));
    for (const std::string& domain : std::vector<std::string>{"localhost", "example.", "a.co-uk", "a.b.c0m", "x.xn--", "a.b/c", "a.index",
                                     "a.com\n", "a.ß", "a." + std::string(64, 'x'),
                                     "a." + std::string(300, 'x')}) {
        const auto e = s.Add(verdict(domain, {"games"}));
        EXPECT_TRUE(e) << domain;
        EXPECT_EQ(e.text().rfind("cannot get the last part from  ", 0), 0u) << e.text();
    }
    EXPECT_EQ(s.Add(verdict("localhost", {})).text(), "cannot get the last part from  localhost");
    EXPECT_TRUE(s.Searchers.empty());
    // Upper case is folded, so these are fine.
    EXPECT_FALSE(s.Add(verdict("A.COM", {})));
    EXPECT_FALSE(s.Add(verdict("a.XN--P1AI", {})));
    EXPECT_FALSE(s.Add(verdict("a.xn--80-a1b", {})));
    EXPECT_FALSE(s.Add(verdict("a." + std::string(63, 'x'), {})));
}

TEST(VerdictFolder, AnEmptiedTableSavesAnEmptyArray) {
    temp_tree t;
    t.write("cat/com.json", file_text({record_text("a.com", "[]", "0.5", "c", "2026-12-16T10:00:00Z")}));
    t.write("cat/org.json", "[]");
    auto s = load(t.path("cat"));
    s.Remove("a.com");
    ASSERT_FALSE(refolder::SaveSearcher(s));
    EXPECT_EQ(read_file(t.path("cat/com.json")), "[]");
    EXPECT_EQ(read_file(t.path("cat/org.json")), "[]");
}

TEST(VerdictFolder, DatesAndConfidencesRoundTripExactly) {
    temp_tree t;
    const std::string text = file_text({
        record_text("a.com", "[]", "0.9", "c", "2026-12-16T23:04:05.123456789+01:00"),
        record_text("b.com", "[]", "0.1", "c", "2026-01-02T03:04:05Z"),
        record_text("c.com", "[]", "1", "c", "2026-12-16T10:00:00.5-05:30"),
        record_text("d.com", "[]", "0.33333334", "c", "2026-06-30T23:59:59.001+14:00"),
        record_text("e.com", "[]", "0", "c", "0001-01-01T00:00:00Z"),
        record_text("f.com", "[]", "0.85", "tab\\tand \\\"quote\\\" \\u003cb\\u003e", "2026-03-29T02:30:00+02:00"),
    });
    t.write("cat/com.json", text);
    auto s = load(t.path("cat"));
    EXPECT_EQ(s.Find("a.com")->Confidence, 0.9f);
    EXPECT_EQ(s.Find("f.com")->Comment, "tab\tand \"quote\" <b>");
    ASSERT_FALSE(refolder::SaveSearcher(s));
    EXPECT_EQ(read_file(t.path("cat/com.json")), text);
}

TEST(VerdictFolder, MissingKeysLeaveZeroValuesAndUnknownKeysAreIgnored) {
    temp_tree t;
    t.write("cat/com.json", R"([{"domain": "a.com", "extra": {"x": [1, 2]}, "CATEGORIES": ["games"]}])");
    auto s = load(t.path("cat"));
    ASSERT_TRUE(s.Find("a.com"));
    EXPECT_EQ(s.Searchers.at("com").Entries.at("a.com"), std::uint64_t{1} << 24);
    ASSERT_FALSE(refolder::SaveSearcher(s));
    EXPECT_EQ(read_file(t.path("cat/com.json")),
              file_text({record_text("a.com", "[\n            \"games\"\n        ]", "0", "", "0001-01-01T00:00:00Z")}));
}

// A child saves the store and is killed at each step of one file's replacement: the file is always
// whole, the old content or the new.
TEST(VerdictFolder, ASaveKilledBetweenItsStepsLeavesTheOldOrTheNewFile) {
    temp_tree t;
    const std::string old_text = file_text({record_text("old.com", "[]", "0.5", "c", "2026-12-16T10:00:00Z")});
    for (int kill_at = 1; kill_at <= 3; ++kill_at) {
        t.write("cat/com.json", old_text);
        auto s = load(t.path("cat"));
        s.Remove("old.com");
        ASSERT_FALSE(s.Add(verdict("new.com", {"games"})));
        const int status = services_test::run_killed_at_step(kill_at, [&] { (void)refolder::SaveSearcher(s); });
        EXPECT_TRUE(WIFSIGNALED(status)) << kill_at;
        const auto now = read_file(t.path("cat/com.json"));
        if (kill_at <= 2) {
            EXPECT_EQ(now, old_text) << kill_at;
        } else {
            EXPECT_NE(now.find("new.com"), std::string::npos) << kill_at;
            EXPECT_EQ(now.find("old.com"), std::string::npos) << kill_at;
        }
        // The next load reads a whole file whichever it is.
        refolder::Searcher next;
        EXPECT_FALSE(refolder::LoadSearcher(t.path("cat"), "categories_ai", next)) << kill_at;
        ::unlink(t.path("cat/com.json.temp").c_str());
    }
}

TEST(VerdictFolder, SaveFailureIsReturnedAndEarlierFilesStayWritten) {
    temp_tree t;
    auto s = load(t.mkdir("cat"));
    ASSERT_FALSE(s.Add(verdict("a.com", {})));
    ASSERT_FALSE(s.Add(verdict("a.org", {})));
    // Labels are saved in order: com, then org, whose temporary name is taken by a folder.
    t.mkdir("cat/org.json.temp");
    const auto e = refolder::SaveSearcher(s);
    ASSERT_TRUE(e);
    EXPECT_NE(e.text().find(t.path("cat/org.json.temp")), std::string::npos) << e.text();
    EXPECT_TRUE(utility::file_exists(t.path("cat/com.json")));
    EXPECT_FALSE(utility::file_exists(t.path("cat/org.json")));
}

}  // namespace
