#include "libs.core/adult/adapter.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/unit/support/error_of.hpp"
#include "tests/unit/support/unprivileged.hpp"

using namespace adult::adapter;
using ostrany::test::error_of;

namespace {

struct temp_dir {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("adapter_" + std::to_string(::getpid()) + "_" + std::to_string(rand()));
    temp_dir() { std::filesystem::create_directories(path); }
    ~temp_dir() { std::filesystem::remove_all(path); }
    std::string write(const std::string& name, const std::string& text) const {
        std::ofstream(path / name, std::ios::binary) << text;
        return (path / name).string();
    }
};

std::vector<element> load(const std::string& json) {
    temp_dir d;
    std::vector<element> out;
    loader_factory({d.write("safesearch.json", json)})->take_elements(out);
    return out;
}

const char* list = R"([
  {"name": "google", "host": [" google. "], "query": ["/search?"], "append": "&safe=active"},
  {"name": "bing", "host": ["bing.com"], "query": ["/search?", "/images/search?"], "append": "&adlt=strict"}
])";

}  // namespace

TEST(UrlAdapter, AdaptTable) {
    const auto engine = engine_factory("safe_search", load(list));
    struct row {
        std::string host, url, adapted, element;
    };
    const std::vector<row> rows = {
        {"www.google.com", "http://www.google.com/search?q=x", "http://www.google.com/search?q=x&safe=active", "google"},
        {"www.google.com", "http://www.google.com/maps?q=x", "http://www.google.com/maps?q=x", ""},
        {"www.google.com", "/search?q=x", "/search?q=x&safe=active", "google"},
        {"www.google.com", "HTTPS://www.google.com/search?q=x", "HTTPS://www.google.com/search?q=x&safe=active", "google"},
        {"www.google.com", "http://other.example/search?q=x", "http://other.example/search?q=x&safe=active", "google"},
        {"www.bing.com", "/images/search?q=x", "/images/search?q=x&adlt=strict", "bing"},
        // Label boundaries: a host that merely contains the pattern is not the site.
        {"notgoogle.com", "/search?q=x", "/search?q=x", ""},
        {"www.bing.com.evil.example", "/search?q=x", "/search?q=x&adlt=strict", "bing"},
        {"mybing.com", "/search?q=x", "/search?q=x", ""},
        // A URL that already carries the parameter does not get it twice.
        {"www.google.com", "/search?q=x&safe=active", "/search?q=x&safe=active", "google"},
        // The browser's own values of the parameter go, wherever and however spelled; the fragment too.
        {"www.google.com", "/search?q=x&safe=strict&safe=off", "/search?q=x&safe=active", "google"},
        {"www.google.com", "/search?safe=off&q=x", "/search?q=x&safe=active", "google"},
        {"www.google.com", "/search?q=x&%73afe=off", "/search?q=x&safe=active", "google"},
        {"www.google.com", "/search?q=x#&safe=active", "/search?q=x&safe=active", "google"},
        {"www.google.com", "/search?safe=off", "/search?safe=active", "google"},
        {"www.google.com", "http://www.google.com/x/../search?q=x", "http://www.google.com/search?q=x&safe=active",
         "google"},
        {"www.google.com", "/search?q=x&safest=1", "/search?q=x&safest=1&safe=active", "google"},
        {"", "/search?q=x", "/search?q=x", ""},
        {"www.google.com", "", "", ""},
        {"www.google. com", "/search?q=x", "/search?q=x", ""},  // the joined URL does not parse
    };
    for (const auto& r : rows) {
        std::string url = r.url;
        const auto result = engine->adapt(r.host, url);
        EXPECT_EQ(url, r.adapted) << r.host << " " << r.url;
        EXPECT_EQ(result.element_name, r.element) << r.host << " " << r.url;
        EXPECT_EQ(result.engine_name, r.element.empty() ? "" : "safe_search") << r.host << " " << r.url;
    }
}

TEST(UrlAdapter, LoaderSkipsIncompleteElements) {
    const auto elements = load(R"([
      {"name": "a", "host": ["x.com"], "query": ["/"], "append": ""},
      {"name": "b", "host": ["", "  "], "query": ["/"], "append": "&p=1"},
      {"name": "c", "host": ["x.com"], "query": [], "append": "&p=1"},
      {"name": "d", "host": ["\tx.com "], "query": ["/s"], "append": "&p=1", "other": 1}])");
    ASSERT_EQ(elements.size(), 1u);
    EXPECT_EQ(elements[0].name, "d");
    EXPECT_EQ(elements[0].host, std::set<std::string>{"x.com"});
}

TEST(UrlAdapter, LoaderErrors) {
    temp_dir d;
    const std::string missing = (d.path / "none.json").string();
    EXPECT_EQ(error_of([&] { loader_factory({missing}); }), "adult::adapter - path file is not valid " + missing);
    EXPECT_EQ(error_of([&] { loader_factory({d.path.string()}); }),
              "adult::adapter - path file is not valid " + d.path.string());
    for (const std::string bad : {R"({"name": "a"})", R"([{"name": 1, "host": [], "query": [], "append": ""}])",
                                  R"([{"name": "a", "host": [1], "query": [], "append": ""}])",
                                  R"([{"name": "a", "host": [], "query": []}])", "[1]", "[,]"})
        EXPECT_NE(error_of([&] { loader_factory({d.write("bad.json", bad)}); }), "") << bad;

    std::filesystem::create_directories(d.path / "closed");
    const std::string inside = d.write("closed/list.json", "[]");
    std::filesystem::permissions(d.path / "closed", std::filesystem::perms::none);
    EXPECT_EQ(ostrany::test::unprivileged(d.path, [&]() -> std::string {
                  try {
                      loader_factory({inside});
                      return "no error";
                  } catch (const std::filesystem::filesystem_error&) {
                      return "file-system error";
                  }
              }),
              "file-system error");
    std::filesystem::permissions(d.path / "closed", std::filesystem::perms::owner_all);

    std::vector<element> out;
    loader_factory({d.write("empty.json", "")})->take_elements(out);
    EXPECT_TRUE(out.empty());
    std::string url = "/search?q=x";
    EXPECT_EQ(engine_factory("safe_search", out)->adapt("www.google.com", url).element_name, "");
}

TEST(UrlAdapter, ShippedListLoadsAndAdaptsGoogle) {
    const std::string path = std::string(OSTRANY_SOURCE_DIR) + "/src.res/opt/ostrany/var/spool/adult/safesearch.json";
    std::vector<element> out;
    loader_factory({path})->take_elements(out);
    ASSERT_FALSE(out.empty());
    std::string url = "https://www.google.com/search?q=cats";
    EXPECT_NE(engine_factory("safe_search", out)->adapt("www.google.com", url).element_name, "");
    EXPECT_NE(url, "https://www.google.com/search?q=cats");
}
