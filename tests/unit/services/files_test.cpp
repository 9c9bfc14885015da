// File helpers: checksums, existence, copies, folder re-creation, expansion and atomic replacement.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "services/utility/files.hpp"
#include "kill_at_step.hpp"
#include "temp_tree.hpp"

namespace {

using services_test::read_file;
using services_test::scoped_env;
using services_test::temp_tree;

TEST(Checksum, Md5OfWholeFilesInUpperCase) {
    temp_tree t;
    utility::Checksumer c;
    std::string d;
    ASSERT_FALSE(c.Compute(t.write("empty", ""), d));
    EXPECT_EQ(d, "D41D8CD98F00B204E9800998ECF8427E");
    ASSERT_FALSE(c.Compute(t.write("abc", "abc"), d));
    EXPECT_EQ(d, "900150983CD24FB0D6963F7D28E17F72");
    std::string big(3 * 65536 + 7, 'x');
    ASSERT_FALSE(c.Compute(t.write("big", big), d));
    EXPECT_EQ(d.size(), 32u);
    const auto e = c.Compute(t.path("missing"), d);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "open " + t.path("missing") + ": no such file or directory");
}

TEST(Exists, AnyKindOfEntryCountsOnlyNotExistingIsFalse) {
    temp_tree t;
    EXPECT_TRUE(utility::FolderExists(t.write("file", "x")));
    EXPECT_TRUE(utility::FileExists(t.mkdir("folder")));
    EXPECT_FALSE(utility::FileExists(t.path("nothing")));
    ::symlink(t.path("nothing").c_str(), t.path("dangling").c_str());
    EXPECT_FALSE(utility::FolderExists(t.path("dangling")));
}

TEST(CopyFile, MissingDestinationBecomesAHardLink) {
    temp_tree t;
    const auto src = t.write("src", "one");
    ASSERT_FALSE(utility::CopyFile(src, t.path("dst")));
    std::fstream(t.path("dst"), std::ios::in | std::ios::out | std::ios::binary) << "two";
    EXPECT_EQ(read_file(src), "two");
}

TEST(CopyFile, ExistingDestinationGetsTheContent) {
    temp_tree t;
    const auto src = t.write("src", "new content");
    const auto dst = t.write("dst", "old content that is longer");
    ASSERT_FALSE(utility::CopyFile(src, dst));
    EXPECT_EQ(read_file(dst), "new content");
    struct stat a, b;
    ::stat(src.c_str(), &a);
    ::stat(dst.c_str(), &b);
    EXPECT_NE(a.st_ino, b.st_ino);
}

TEST(CopyFile, OntoItselfOrItsLinkLeavesTheFileAlone) {
    temp_tree t;
    const auto src = t.write("src", "same");
    ASSERT_FALSE(utility::CopyFile(src, src));
    ASSERT_EQ(::link(src.c_str(), t.path("alias").c_str()), 0);
    ASSERT_FALSE(utility::CopyFile(src, t.path("alias")));
    EXPECT_EQ(read_file(src), "same");
}

TEST(CopyFile, NonRegularFilesAreRefusedWithTheirModes) {
    temp_tree t;
    const auto folder = t.mkdir("folder");
    ::chmod(folder.c_str(), 0755);
    auto e = utility::CopyFile(folder, t.path("dst"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "Cannot copy non-regular source file folder (\"drwxr-xr-x\")");
    const auto src = t.write("src", "x");
    e = utility::CopyFile(src, "/dev/null");
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "Cannot copy to non-regular destination file null (\"Dcrw-rw-rw-\")");
    ::mkfifo(t.path("fifo").c_str(), 0644);
    e = utility::CopyFile(t.path("fifo"), t.path("dst"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "Cannot copy non-regular source file fifo (\"prw-r--r--\")");
    EXPECT_TRUE(utility::CopyFile(t.path("missing"), t.path("dst")));
}

TEST(ReCreateFolder, EmptiesWithoutFollowingLinksAndNeedsItsParent) {
    temp_tree t;
    const auto outside = t.write("outside/keep", "keep");
    t.write("target/a/b", "x");
    ::symlink(t.path("outside").c_str(), t.path("target/link").c_str());
    ASSERT_FALSE(utility::ReCreateFolder(t.path("target")));
    EXPECT_TRUE(std::filesystem::is_empty(t.path("target")));
    EXPECT_EQ(read_file(outside), "keep");
    ASSERT_FALSE(utility::ReCreateFolder(t.path("fresh")));
    EXPECT_TRUE(std::filesystem::is_directory(t.path("fresh")));
    EXPECT_TRUE(utility::ReCreateFolder(t.path("no/parent")));
}

TEST(Expand, ProgramDataIsReplacedCaseSensitively) {
    {
        scoped_env env("ProgramData", std::string("/var/opt"));
        EXPECT_EQ(utility::ExpandProgramDataFolder("%ProgramData%/a:%ProgramData%"), "/var/opt/a:/var/opt");
        EXPECT_EQ(utility::ExpandProgramDataFolder("%programdata%/a"), "%programdata%/a");
        EXPECT_EQ(utility::ExpandProgramDataFolders({"%ProgramData%", "x"}),
                  (std::vector<std::string>{"/var/opt", "x"}));
    }
    scoped_env unset("ProgramData", std::nullopt);
    EXPECT_EQ(utility::ExpandProgramDataFolder("%ProgramData%/stats"), "/stats");
}

// A child replaces the file and is killed at one step of the replacement: the file is then whole,
// either the old content or the new, never a mix or a truncation.
TEST(AtomicWrite, AKillAtAnyStepLeavesTheOldOrTheNewFile) {
    temp_tree t;
    const mode_t old_mask = ::umask(022);
    const std::string old_content(100000, 'o');
    const std::string new_content(150000, 'n');
    for (int kill_at = 1; kill_at <= 4; ++kill_at) {
        const auto path = t.write("file", old_content);
        const int status =
            services_test::run_killed_at_step(kill_at, [&] { (void)utility::write_file_atomic(path, new_content); });
        ASSERT_GE(status, 0);
        const std::string now = read_file(path);
        if (kill_at <= 2) {
            EXPECT_TRUE(WIFSIGNALED(status)) << kill_at;
            EXPECT_EQ(now, old_content) << kill_at;
        } else {
            EXPECT_EQ(now, new_content) << kill_at;
        }
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        if (kill_at == 4) {
            EXPECT_EQ(st.st_mode & 0777, 0644u);
        }
        ::unlink((path + ".temp").c_str());
    }
    ::umask(old_mask);
}

}  // namespace
