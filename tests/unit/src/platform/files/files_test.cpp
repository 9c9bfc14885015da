// File helpers: checksums, existence, copies, folder re-creation, expansion and whole-file replacement.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "kill_at_step.hpp"
#include "platform/files/files.hpp"
#include "platform/known_folders.hpp"
#include "temp_tree.hpp"

namespace {

using services_test::read_file;
using services_test::scoped_env;
using services_test::temp_tree;

TEST(Checksum, Md5OfWholeFilesInUpperCase) {
    temp_tree t;
    std::string d;
    ASSERT_FALSE(utility::md5_of_file(t.write("empty", ""), d));
    EXPECT_EQ(d, "D41D8CD98F00B204E9800998ECF8427E");
    ASSERT_FALSE(utility::md5_of_file(t.write("abc", "abc"), d));
    EXPECT_EQ(d, "900150983CD24FB0D6963F7D28E17F72");
    std::string big(3 * 65536 + 7, 'x');
    ASSERT_FALSE(utility::md5_of_file(t.write("big", big), d));
    EXPECT_EQ(d.size(), 32u);
    const auto e = utility::md5_of_file(t.path("missing"), d);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "open " + t.path("missing") + ": no such file or directory");
}

TEST(Exists, AnyKindOfEntryCountsOnlyNotExistingIsFalse) {
    temp_tree t;
    EXPECT_TRUE(utility::folder_exists(t.write("file", "x")));
    EXPECT_TRUE(utility::file_exists(t.mkdir("folder")));
    EXPECT_FALSE(utility::file_exists(t.path("nothing")));
    ::symlink(t.path("nothing").c_str(), t.path("dangling").c_str());
    EXPECT_FALSE(utility::folder_exists(t.path("dangling")));
}

TEST(CopyFile, MissingDestinationBecomesAHardLink) {
    temp_tree t;
    const auto src = t.write("src", "one");
    ASSERT_FALSE(utility::copy_file(src, t.path("dst")));
    std::fstream(t.path("dst"), std::ios::in | std::ios::out | std::ios::binary) << "two";
    EXPECT_EQ(read_file(src), "two");
}

TEST(CopyFile, ExistingDestinationGetsTheContent) {
    temp_tree t;
    const auto src = t.write("src", "new content");
    const auto dst = t.write("dst", "old content that is longer");
    ASSERT_FALSE(utility::copy_file(src, dst));
    EXPECT_EQ(read_file(dst), "new content");
    struct stat a, b;
    ::stat(src.c_str(), &a);
    ::stat(dst.c_str(), &b);
    EXPECT_NE(a.st_ino, b.st_ino);
}

TEST(CopyFile, OntoItselfOrItsLinkLeavesTheFileAlone) {
    temp_tree t;
    const auto src = t.write("src", "same");
    ASSERT_FALSE(utility::copy_file(src, src));
    ASSERT_EQ(::link(src.c_str(), t.path("alias").c_str()), 0);
    ASSERT_FALSE(utility::copy_file(src, t.path("alias")));
    EXPECT_EQ(read_file(src), "same");
}

TEST(CopyFile, NonRegularFilesAreRefusedWithTheirModes) {
    temp_tree t;
    const auto folder = t.mkdir("folder");
    ::chmod(folder.c_str(), 0755);
    auto e = utility::copy_file(folder, t.path("dst"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "Cannot copy non-regular source file folder (\"drwxr-xr-x\")");
    const auto src = t.write("src", "x");
    e = utility::copy_file(src, "/dev/null");
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "Cannot copy to non-regular destination file null (\"Dcrw-rw-rw-\")");
    ::mkfifo(t.path("fifo").c_str(), 0644);
    e = utility::copy_file(t.path("fifo"), t.path("dst"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "Cannot copy non-regular source file fifo (\"prw-r--r--\")");
    EXPECT_TRUE(utility::copy_file(t.path("missing"), t.path("dst")));
}

TEST(ReCreateFolder, EmptiesWithoutFollowingLinksAndNeedsItsParent) {
    temp_tree t;
    const auto outside = t.write("outside/keep", "keep");
    t.write("target/a/b", "x");
    ::symlink(t.path("outside").c_str(), t.path("target/link").c_str());
    ASSERT_FALSE(utility::recreate_folder(t.path("target")));
    EXPECT_TRUE(std::filesystem::is_empty(t.path("target")));
    EXPECT_EQ(read_file(outside), "keep");
    ASSERT_FALSE(utility::recreate_folder(t.path("fresh")));
    EXPECT_TRUE(std::filesystem::is_directory(t.path("fresh")));
    EXPECT_TRUE(utility::recreate_folder(t.path("no/parent")));
}

TEST(Expand, ProgramDataIsReplacedCaseSensitively) {
    {
        scoped_env env("ProgramData", std::string("/var/opt"));
        EXPECT_EQ(utility::expand_program_data_folder("%ProgramData%/a:%ProgramData%"), "/var/opt/a:/var/opt");
        EXPECT_EQ(utility::expand_program_data_folder("%programdata%/a"), "%programdata%/a");
        EXPECT_EQ(utility::expand_program_data_folders({"%ProgramData%", "x"}),
                  (std::vector<std::string>{"/var/opt", "x"}));
    }
    scoped_env unset("ProgramData", std::nullopt);
    EXPECT_EQ(utility::expand_program_data_folder("%ProgramData%/stats"), "/var/opt/stats");
}

// Unset, the words name the folders the programs use themselves; set, the variables' values.
TEST(Expand, BothFolderWordsFollowTheProgramsFolders) {
    struct row {
        std::optional<std::string> data, files;
        const char* text;
        const char* expanded;
    };
    const row rows[] = {
        {std::nullopt, std::nullopt, "%ProgramData%/Mervoss/4.9/var|%ProgramFiles%/Mervoss",
         "/var/opt/Mervoss/4.9/var|/opt/Mervoss"},
        {std::string("/srv/pd/"), std::string("/srv/pf"), "%ProgramFiles%%ProgramData%x", "/srv/pf/srv/pdx"},
        {std::string(""), std::nullopt, "%ProgramData%/log", "/log"},
        {std::nullopt, std::nullopt, "%programfiles%/%ProgramFiles", "%programfiles%/%ProgramFiles"},
    };
    for (const auto& r : rows) {
        scoped_env data("ProgramData", r.data);
        scoped_env files("ProgramFiles", r.files);
        EXPECT_EQ(utility::expand_program_data_folder(r.text), r.expanded) << r.text;
        EXPECT_EQ(platform::known_folder_path(platform::known_folder::program_data) + "/x",
                  utility::expand_program_data_folder("%ProgramData%/x"));
    }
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

// The same for a finished file put in place of another: killed before the rename the old file stays
// (and the finished one is left), after it the new one is there.
TEST(ReplaceFile, AKillAtAnyStepLeavesTheOldOrTheNewFile) {
    temp_tree t;
    // Step 1 (written) is the caller's; 4 is never reached.
    for (int kill_at = 2; kill_at <= 4; ++kill_at) {
        const auto path = t.write("file", "old");
        const auto fresh = t.write("file.new", "new");
        const int status =
            services_test::run_killed_at_step(kill_at, [&] { (void)utility::replace_file(fresh, path); });
        ASSERT_GE(status, 0);
        EXPECT_EQ(read_file(path), kill_at <= 2 ? "old" : "new") << kill_at;
        EXPECT_EQ(utility::file_exists(fresh), kill_at <= 2) << kill_at;
        if (kill_at == 4) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        ::unlink(fresh.c_str());
    }
}

TEST(ReplaceFile, FailuresNameThePathsAndLeaveBothFiles) {
    temp_tree t;
    auto e = utility::replace_file(t.path("missing"), t.path("file"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "open " + t.path("missing") + ": no such file or directory");
    const auto fresh = t.write("fresh", "new");
    const auto folder = t.write("folder/inside", "kept");
    e = utility::replace_file(fresh, t.path("folder"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "rename " + fresh + " " + t.path("folder") + ": is a directory");
    EXPECT_EQ(read_file(fresh), "new");
    EXPECT_EQ(read_file(folder), "kept");
}

TEST(FolderOf, TheFolderThatHoldsTheName) {
    EXPECT_EQ(utility::folder_of("a/b/c"), "a/b");
    EXPECT_EQ(utility::folder_of("c"), ".");
    EXPECT_EQ(utility::folder_of("/c"), "/");
    const auto e = utility::flush_folder("/nonexistent-ostrany-folder");
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "open /nonexistent-ostrany-folder: no such file or directory");
}

}  // namespace
