// The single-instance lock between processes.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "services/single/single.hpp"
#include "temp_tree.hpp"

namespace {

using services_test::temp_tree;

// A child process that holds the lock until it is killed; returns its pid once it holds it.
pid_t hold_in_child(const std::string& folder) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        single::Single s;
        if (single::prevent_parallel_run("collector.history", folder, s)) ::_exit(3);
        ::write(ready[1], "L", 1);
        while (true) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    const auto n = ::read(ready[0], &c, 1);
    ::close(ready[0]);
    return n == 1 ? pid : -1;
}

TEST(SingleInstance, LockCreatesTheFileAndUnlockRemovesIt) {
    temp_tree t;
    single::Single s;
    ASSERT_FALSE(single::New("collector.history", {single::WithLockPath(t.root())}, s));
    EXPECT_EQ(s.Lockfile(), t.root() + "/collector.history.lock");
    ASSERT_FALSE(s.Lock());
    EXPECT_TRUE(std::filesystem::exists(s.Lockfile()));
    EXPECT_EQ(std::filesystem::status(s.Lockfile()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ASSERT_FALSE(s.Unlock());
    EXPECT_FALSE(std::filesystem::exists(s.Lockfile()));
}

TEST(SingleInstance, SecondProcessIsRefusedAndAKilledHoldersFileIsTakenOver) {
    temp_tree t;
    const pid_t holder = hold_in_child(t.root());
    ASSERT_GT(holder, 0);
    single::Single s;
    const auto e = single::prevent_parallel_run("collector.history", t.root(), s);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e.is(single::ErrAlreadyRunning()));
    EXPECT_EQ(e.text(), "another instance is already running");
    // Another action's lock in the same folder is independent.
    single::Single other;
    EXPECT_FALSE(single::prevent_parallel_run("collector.realtime", t.root(), other));

    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ASSERT_TRUE(std::filesystem::exists(t.root() + "/collector.history.lock"));  // left behind
    single::Single again;
    ASSERT_FALSE(single::prevent_parallel_run("collector.history", t.root(), again));
    EXPECT_FALSE(again.Unlock());
    EXPECT_FALSE(other.Unlock());
}

TEST(SingleInstance, StaleFileFromAnEarlierRunIsTakenOver) {
    temp_tree t;
    t.write("purger.lock", "");
    single::Single s;
    ASSERT_FALSE(single::prevent_parallel_run("purger", t.root(), s));
    EXPECT_FALSE(s.Unlock());
}

TEST(SingleInstance, LeavingTheScopeReleasesTheLockAndRemovesOnlyItsOwnFile) {
    temp_tree t;
    const std::string file = t.root() + "/purger.lock";
    {
        single::Single s;
        ASSERT_FALSE(single::prevent_parallel_run("purger", t.root(), s));
    }
    EXPECT_FALSE(std::filesystem::exists(file));
    {
        single::Single s;
        ASSERT_FALSE(single::prevent_parallel_run("purger", t.root(), s));
        // The name now leads to another file: that one is not this lock's to remove.
        std::filesystem::rename(file, t.root() + "/purger.old");
        t.write("purger.lock", "other");
    }
    EXPECT_TRUE(std::filesystem::exists(file));
    single::Single next;
    EXPECT_FALSE(single::prevent_parallel_run("purger", t.root(), next));
}

TEST(SingleInstance, ErrorsAndTheTemporaryFolder) {
    single::Single s;
    auto e = single::New("", {}, s);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "name cannot be empty");

    ASSERT_FALSE(single::New("x", {single::WithLockPath("")}, s));
    EXPECT_EQ(s.path(), std::filesystem::temp_directory_path().string());

    temp_tree t;
    t.write("unlocked.lock", "");
    ASSERT_FALSE(single::New("unlocked", {single::WithLockPath(t.root())}, s));
    e = s.Unlock();
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "failed to close the lock file: invalid argument");
    EXPECT_TRUE(std::filesystem::exists(t.root() + "/unlocked.lock"));

    ASSERT_FALSE(single::New("x", {single::WithLockPath(t.path("missing/folder"))}, s));
    e = s.Lock();
    ASSERT_TRUE(e);
    EXPECT_FALSE(e.is(single::ErrAlreadyRunning()));
}

}  // namespace
