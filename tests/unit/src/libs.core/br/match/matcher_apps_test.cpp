#include <gtest/gtest.h>

#include "libs.core/br/match/matcher_apps.hpp"
#include "tests/unit/support/error_of.hpp"

namespace {

using ostrany::test::error_of;

TEST(MatcherApps, SpecsAndIdentifiers) {
    match::matcher_apps m;
    m.add("Vendor/Chat", 1);
    m.add("*/Mail", 2);
    m.add("games/*", 4);
    m.add("Video", 8);
    m.add("vendor/chat", 16);  // a duplicate: the first value stays
    struct row {
        const char* app;
        bool found;
        std::uint32_t value;
    };
    const row rows[] = {
        {"vendor/chat", true, 1},  {"VENDOR/CHAT", true, 1}, {"other/chat", false, 0},
        {"any/mail", true, 2},     {"mail", true, 2},        {"games/chess", true, 4},
        {"GAMES/x", true, 4},      {"games", false, 0},      {"video", true, 8},
        {"list/video", true, 8},   {"a/b/video", false, 0},  {"", false, 0},
    };
    for (const auto& r : rows) {
        std::uint32_t v = 0;
        EXPECT_EQ(m.find(r.app, v), r.found) << r.app;
        if (r.found) {
            EXPECT_EQ(v, r.value) << r.app;
        }
    }
    // The list wins over the application of one identifier.
    match::matcher_apps both;
    both.add("*/chat", 1);
    both.add("vendor/*", 2);
    std::uint32_t v = 0;
    ASSERT_TRUE(both.find("vendor/chat", v));
    EXPECT_EQ(v, 2u);
}

TEST(MatcherApps, MalformedSpecs) {
    for (const char* spec : {"a/b/c", "//", "a/b/"})
        EXPECT_EQ(error_of([&] { match::matcher_apps().add(spec, 0); }),
                  "match::matcher_apps - app spec is incorrect, must be list/app")
            << spec;
    for (const char* spec : {"/chat", "vendor/", "/"})
        EXPECT_EQ(error_of([&] { match::matcher_apps().add(spec, 0); }),
                  "match::matcher_apps - either app or list is empty in spec")
            << spec;
}

}  // namespace
