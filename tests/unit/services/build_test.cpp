// The build record printed in every background program's start-up line.
#include <gtest/gtest.h>

#include "services/build/build.hpp"

namespace {

struct build_case {
    const char* input;
    build::Build expected;
};

TEST(BuildRecord, SplitsTheBuildStringIntoItsFourParts) {
    const build_case cases[] = {
        {"", {"0.0.0.0", "amd64", "windows", "windows"}},
        {"4.9.0.D0DA-amd64-windows-windows", {"4.9.0.D0DA", "amd64", "windows", "windows"}},
        {"4.9.0.D0DA-amd64-linux-debian-extra", {"4.9.0.D0DA", "amd64", "linux", "debian"}},
        {"1-2-3-4-5-6", {"1", "2", "3", "4"}},
        {"1.0--x-", {"1.0", "", "x", ""}},
    };
    for (const auto& c : cases) {
        const auto b = build::ConstructBuild(c.input);
        EXPECT_EQ(b.Version, c.expected.Version) << c.input;
        EXPECT_EQ(b.Platform, c.expected.Platform) << c.input;
        EXPECT_EQ(b.System, c.expected.System) << c.input;
        EXPECT_EQ(b.Distrib, c.expected.Distrib) << c.input;
    }
}

TEST(BuildRecord, NumberAndStartingLine) {
    EXPECT_EQ(build::ConstructBuild("4.9.0.D0DA-amd64-windows-windows").Number(),
              "4.9.0.D0DA (amd64, windows, windows)");
    // The record this tree builds (services/build/CMakeLists.txt), written out here: a build that sets
    // another string makes another release, and this expectation changes with it.
    EXPECT_EQ(build::build_string(), "4.9.0.D0DA-amd64-linux-debian");
    EXPECT_EQ(build::starting_line("Traffic Collector"), "Traffic Collector 4.9.0.D0DA (amd64, linux, debian) is starting...");
}

}  // namespace
