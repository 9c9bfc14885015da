#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "include.core/cats/names.hpp"
#include "libs.core/cats/json.hpp"
#include "tests/unit/src/libs.core/cats/db_folder.hpp"
#include "tests/unit/support/error_of.hpp"
#include "tests/unit/support/temp_dir.hpp"

namespace fs = std::filesystem;
using cats_test::write_file;
using ostrany::test::error_of;

namespace {

const std::uint64_t dating = cats::category_to_bit("dating");
const std::uint64_t games = cats::category_to_bit("games");
const std::uint64_t news = cats::category_to_bit("news_media");

TEST(JsonCategories, RecordsGiveTheMaskOfTheNamesTheTableKnows) {
    ostrany::test::temp_dir dir;
    write_file(dir.path() / "com.json", R"([
        {"domain": "", "categories": 7},
        {"domain": "b.com", "categories": ["games"], "confidence": 0.9, "comment": "x", "date": "2026"},
        {"domain": "a.b.com", "categories": ["no_such_category", ""]},
        {"domain": "c.com", "categories": ["  Dating ", "NEWS_MEDIA"]},
        {"domain": "twice.com", "categories": ["games"]},
        {"domain": "twice.com", "categories": ["dating"]},
        {"domain": "Upper.COM", "categories": ["games"]},
        {"domain": "x.net", "categories": ["games"]}
    ])");
    write_file(dir.path() / "net.JSON", R"([{"domain": "y.net", "categories": ["games"]}])");
    write_file(dir.path() / "index.json", R"({"module": "cats"})");
    const auto kernel = cats::json::kernel_factory(dir.path().string());
    struct row {
        const char* host;
        std::uint64_t mask;
    };
    for (const auto& r : {
             row{"b.com", games},
             row{"a.b.com", games},  // its names count for nothing: the walk goes on to the parent
             row{"c.com", dating | news},
             row{"twice.com", dating},  // the later record wins
             row{"upper.com", games},   // domains are lower-cased at load
             row{"x.net", 0},           // in com.json, never found
             row{"y.net", 0},           // a capital extension is no category file
             row{"com", 0},
             row{"", 0},
         })
        EXPECT_EQ(kernel->detect(r.host), r.mask) << r.host;
}

TEST(JsonCategories, AFolderWithoutCategoryFilesKnowsNothing) {
    ostrany::test::temp_dir dir;
    write_file(dir.path() / "index.json", R"([{"domain": "a.index", "categories": ["games"]}])");
    write_file(dir.path() / "notes.txt", "a.com");
    write_file(dir.path() / "sub" / "com.json", R"([{"domain": "a.com", "categories": ["games"]}])");
    fs::create_symlink(dir.path() / "sub" / "com.json", dir.path() / "com.json");
    const auto kernel = cats::json::kernel_factory(dir.path().string());
    EXPECT_EQ(kernel->detect("a.com"), 0u);
    EXPECT_EQ(kernel->detect("a.index"), 0u);
}

TEST(JsonCategories, BrokenFilesFailTheFolder) {
    ostrany::test::temp_dir dir;
    const std::string f = dir.path().string();
    EXPECT_EQ(error_of([&] { cats::json::kernel_factory(f + "/none"); }), "the passed in path is not a folder:" + f + "/none");
    write_file(dir.path() / "plain", "");
    EXPECT_EQ(error_of([&] { cats::json::kernel_factory(f + "/plain"); }), "the passed in path is not a folder:" + f + "/plain");
    fs::remove(dir.path() / "plain");
    EXPECT_EQ(error_of([&] { cats::json::engine_factory(f + "/com.json", true); }),
              "the passed in path is not a regular file:" + f + "/com.json");

    write_file(dir.path() / "com.json", "[{\"domain\": \"a.com\", ]");
    const std::string prefix = "load_json - cannot parse contents as json, file: " + f + "/com.json, error: ";
    EXPECT_EQ(error_of([&] { cats::json::kernel_factory(f); }).substr(0, prefix.size()), prefix);
    for (const char* text : {R"({"domain": "a.com"})", R"([1])", R"([{"categories": []}])",
                             R"([{"domain": 1, "categories": []}])", R"([{"domain": "a.com"}])",
                             R"([{"domain": "a.com", "categories": "games"}])",
                             R"([{"domain": "a.com", "categories": ["games", 1]}])"}) {
        write_file(dir.path() / "com.json", text);
        EXPECT_NE(error_of([&] { cats::json::kernel_factory(f); }), "") << text;
    }
}

}  // namespace
