// Swapping a finished folder into place: both names after an exchange, a first swap without a
// target, and a process killed between the steps leaving one whole tree under each name.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/files/exchange.hpp"
#include "temp_tree.hpp"

namespace {

using services_test::read_file;
using services_test::temp_tree;
namespace fs = std::filesystem;

TEST(ExchangeFolder, SwapsAndKeepsTheOldTreeUnderTheFinishedName) {
    temp_tree t;
    t.write("day/summary.json", "old");
    t.write("day/old_only", "x");
    t.write("day.temp/summary.json", "new");
    ASSERT_FALSE(utility::exchange_folder(t.path("day.temp"), t.path("day"))) ;
    EXPECT_EQ(read_file(t.path("day/summary.json")), "new");
    EXPECT_FALSE(fs::exists(t.path("day/old_only")));
    EXPECT_EQ(read_file(t.path("day.temp/summary.json")), "old");
    EXPECT_TRUE(fs::exists(t.path("day.temp/old_only")));
}

TEST(ExchangeFolder, RenamesWhenThereIsNoTarget) {
    temp_tree t;
    t.write("realtime.temp/graph.json", "new");
    ASSERT_FALSE(utility::exchange_folder(t.path("realtime.temp"), t.path("realtime")));
    EXPECT_EQ(read_file(t.path("realtime/graph.json")), "new");
    EXPECT_FALSE(fs::exists(t.path("realtime.temp")));
}

TEST(ExchangeFolder, MissingFinishedFolderIsAnErrorAndTouchesNothing) {
    temp_tree t;
    t.write("day/summary.json", "old");
    const auto e = utility::exchange_folder(t.path("day.temp"), t.path("day"));
    ASSERT_TRUE(e);
    EXPECT_NE(e.text().find("no such file"), std::string::npos) << e.text();
    EXPECT_EQ(read_file(t.path("day/summary.json")), "old");
    EXPECT_FALSE(fs::exists(t.path("day.temp")));
}

TEST(ExchangeFolder, KilledBetweenTheStepsLeavesOneWholeTreeUnderEachName) {
    for (const bool with_target : {true, false}) {
        for (int kill_at = 1; kill_at <= 4; ++kill_at) {
            temp_tree t;
            if (with_target) t.write("day/a", "old");
            t.write("day.temp/a", "new");
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                static int target;
                target = kill_at;
                utility::testing::exchange_step = [](int step) {
                    if (step == target) ::raise(SIGKILL);
                };
                (void)utility::exchange_folder(t.path("day.temp"), t.path("day"));
                ::_exit(0);
            }
            int status = 0;
            ::waitpid(pid, &status, 0);
            const std::string where = (with_target ? "with target, step " : "no target, step ") + std::to_string(kill_at);
            if (kill_at == 1) {
                EXPECT_TRUE(WIFSIGNALED(status)) << where;
                EXPECT_EQ(read_file(t.path("day.temp/a")), "new") << where;
                EXPECT_EQ(fs::exists(t.path("day/a")), with_target) << where;
            } else {
                EXPECT_EQ(read_file(t.path("day/a")), "new") << where;
                if (with_target) EXPECT_EQ(read_file(t.path("day.temp/a")), "old") << where;
                else EXPECT_FALSE(fs::exists(t.path("day.temp"))) << where;
            }
            if (kill_at == 4) {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << where;
            }
        }
    }
}

}  // namespace
