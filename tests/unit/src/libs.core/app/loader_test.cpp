#include "libs.core/app/loader.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/unit/src/libs.core/app/lists.hpp"
#include "tests/unit/support/error_of.hpp"
#include "tests/unit/support/unprivileged.hpp"

namespace {

namespace fs = std::filesystem;
using app_test::array_of;
using app_test::definition;
using ostrany::test::error_of;

std::vector<app::definition> all_of(app::loader& l) {
    std::vector<app::definition> out;
    app::definition d;
    while (l.next(d)) out.push_back(d);
    return out;
}

TEST(AppLoader, ReadsEveryKeyAndTrimsTheDetectionStrings) {
    app_test::lists lists;
    const auto folder = lists.add("default", R"([{"id":" chat ","priority":4294967295,"name":" Chat ","description":"d",
        "url":"https://chat.example/","unused":1,
        "detection":{"domains":[" .chat.example\t"],"networks":[" 10.0.0.0/8 "],
        "contents":{"method":[" POST "],"content_type":["text/plain "],"cookie":[" sid"],"user-agent":[" Bot "]}}},
        {"id":"second","priority":3.0,"name":"","description":"","url":"",
        "detection":{"domains":[],"networks":[],"contents":{"method":[],"content_type":[],"cookie":[],"user-agent":[]}}}])");
    app::single_loader loader(folder);
    const auto defs = all_of(loader);
    ASSERT_EQ(defs.size(), 2u);
    const auto& d = defs[0];
    EXPECT_EQ(d.list, "default");
    EXPECT_EQ(d.id, " chat ");  // kept as written
    EXPECT_EQ(d.name, " Chat ");
    EXPECT_EQ(d.priority, 4294967295u);
    EXPECT_EQ(d.url, "https://chat.example/");
    EXPECT_EQ(d.detection.domains, std::vector<std::string>{".chat.example"});
    EXPECT_EQ(d.detection.networks, std::vector<std::string>{"10.0.0.0/8"});
    EXPECT_EQ(d.detection.contents.method, std::vector<std::string>{"POST"});
    EXPECT_EQ(d.detection.contents.content_type, std::vector<std::string>{"text/plain"});
    EXPECT_EQ(d.detection.contents.cookie, std::vector<std::string>{"sid"});
    EXPECT_EQ(d.detection.contents.user_agent, std::vector<std::string>{"Bot"});
    EXPECT_EQ(defs[1].priority, 3u);
    app::definition after;
    EXPECT_FALSE(loader.next(after));
}

TEST(AppLoader, TheListNameIsTheFolderStem) {
    app_test::lists lists;
    const auto folder = lists.add("vendor.v2", array_of({definition("x", {"x.example"})}));
    app::single_loader loader(folder);
    app::definition d;
    ASSERT_TRUE(loader.next(d));
    EXPECT_EQ(d.list, "vendor");
    app::single_loader slashed(folder + "/");
    ASSERT_TRUE(slashed.next(d));
    EXPECT_EQ(d.list, "vendor");
}

TEST(AppLoader, TheMultiLoaderTakesTheFoldersInAscendingPathOrder) {
    app_test::lists lists;
    const auto b = lists.add("b", array_of({definition("b1", {}), definition("b2", {})}));
    const auto a = lists.add("a", array_of({definition("a1", {})}));
    const auto empty = lists.add("c", "[]");
    const auto loader = app::multi_loader_factory::construct({b, empty, a});
    std::vector<std::string> ids;
    for (const auto& d : all_of(*loader)) ids.push_back(d.list + "/" + d.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"a/a1", "b/b1", "b/b2"}));
}

TEST(AppLoader, PathErrorsNameThePath) {
    app_test::lists lists;
    const auto missing = (lists.root() / "missing").string();
    EXPECT_EQ(error_of([&] { app::single_loader l(missing); }),
              "app::single_loader - path to app list folder is not valid " + missing);
    EXPECT_EQ(error_of([&] { app::multi_loader_factory::construct({missing}); }),
              "app::loader1 - path to app list folder is not valid " + missing);
    // A file where a folder is expected.
    const auto file = (lists.root() / "file").string();
    std::ofstream(file) << "[]";
    EXPECT_EQ(error_of([&] { app::single_loader l(file); }),
              "app::single_loader - path to app list folder is not valid " + file);

    fs::create_directories(lists.root() / "nolist");
    const auto nolist = (lists.root() / "nolist" / "apps.json").string();
    EXPECT_EQ(error_of([&] { app::single_loader l((lists.root() / "nolist").string()); }),
              "app::loader - path file is not valid " + nolist);
    fs::create_directories(lists.root() / "dirlist" / "apps.json");
    const auto dirlist = (lists.root() / "dirlist" / "apps.json").string();
    EXPECT_EQ(error_of([&] { app::single_loader l((lists.root() / "dirlist").string()); }),
              "app::loader - path file is not valid " + dirlist);
    EXPECT_EQ(error_of([&] { app::load_file(nolist); }), "app::loader - path file is not valid " + nolist);
}

TEST(AppLoader, UnreadableListFailsToOpen) {
    app_test::lists lists;
    const auto folder = lists.add("locked", "[]");
    const auto path = folder + "/apps.json";
    fs::permissions(path, fs::perms::none);
    EXPECT_EQ(ostrany::test::unprivileged(lists.root(), [&] { return error_of([&] { app::single_loader l(folder); }); }),
              "app::load_file - cannot open file " + path);
}

TEST(AppLoader, RefusesWhatIsNotAListOfCompleteDefinitions) {
    const std::string good = definition("x", {"x.example"}, {"10.0.0.0/8"});
    auto without = [&](const std::string& key_and_value) {
        auto text = good;
        const auto at = text.find(key_and_value);
        EXPECT_NE(at, std::string::npos) << key_and_value;
        text.erase(at, key_and_value.size());
        return "[" + text + "]";
    };
    struct bad {
        std::string json;
        std::string error;  // a part of the error text
    };
    const std::vector<bad> cases = {
        {"[" + good + ",]", "cannot parse contents as json"},
        {"[" + good + "] // note", "cannot parse contents as json"},
        {"{\"id\":\"x\"}", "must be an array"},
        {"[1]", "an application definition must be an object"},
        {std::string(40, '[') + std::string(40, ']'), "cannot parse contents as json"},
        {"[\"\xff\"]", "cannot parse contents as json"},
        {without("\"id\":\"x\","), "key \"id\" is missing"},
        {without("\"priority\":10,"), "key \"priority\" is missing"},
        {without("\"url\":\"https://x.example/\","), "key \"url\" is missing"},
        {without("\"networks\":[\"10.0.0.0/8\"],"), "key \"networks\" is missing"},
        {without(",\"user-agent\":[]"), "key \"user-agent\" is missing"},
        {"[" + std::string(good).replace(good.find("\"priority\":10"), 13, "\"priority\":-1") + "]", "\"priority\""},
        {"[" + std::string(good).replace(good.find("\"priority\":10"), 13, "\"priority\":2.5") + "]", "\"priority\""},
        {"[" + std::string(good).replace(good.find("\"priority\":10"), 13, "\"priority\":4294967296") + "]", "\"priority\""},
        {"[" + std::string(good).replace(good.find("\"priority\":10"), 13, "\"priority\":\"10\"") + "]", "\"priority\""},
        {"[" + std::string(good).replace(good.find("[\"x.example\"]"), 13, "[7]") + "]", "\"domains\" must be a string"},
        {"[" + std::string(good).replace(good.find("\"id\":\"x\""), 8, "\"id\":7") + "]", "key \"id\" must be a string"},
    };
    for (const auto& c : cases) {
        app_test::lists lists;
        const auto folder = lists.add("l", c.json);
        const auto error = error_of([&] {
            const auto loader = app::multi_loader_factory::construct({folder});
            all_of(*loader);
        });
        EXPECT_NE(error.find(c.error), std::string::npos) << c.json << "\n -> " << error;
    }
}

}  // namespace
