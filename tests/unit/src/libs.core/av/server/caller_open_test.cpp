// Files named by a caller of the scanning interface are opened with the caller's rights, in both ways
// the service has of doing so.
#include "libs.core/av/server/caller_open.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

constexpr unsigned nobody = 65534;

// Root owns the files, gives some to nobody and calls as nobody. An ordinary user cannot give files
// away: every file is its own, nobody still calls for another's files, and the user calls for its own;
// without root, the open as the caller goes the walk's way.
class CallerOpen : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ostrany-caller-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        ::chmod(root_.c_str(), 0755);
        folder("open", 0755);
        folder("closed", 0700);
        folder("group", 0750, shared_group);
        file("open/shared", 0644);
        file("open/private", 0600);
        file("open/mine", 0600, owner.uid, owner.gid);
        file("closed/shared", 0644);
        file("group/shared", 0640, privileged ? nobody : me, shared_group);
        ::mkfifo(path("open/fifo").c_str(), 0666);
        fs::create_symlink(path("open/shared"), path("open/link"));
    }
    void TearDown() override {
        if (!root_.empty()) fs::remove_all(root_);
    }
    std::string path(const std::string& rel) const { return root_ + "/" + rel; }
    void folder(const std::string& rel, mode_t mode, unsigned group) {
        fs::create_directory(path(rel));
        EXPECT_EQ(::chown(path(rel).c_str(), me, group), 0) << rel;
        ::chmod(path(rel).c_str(), mode);
    }
    void folder(const std::string& rel, mode_t mode) { folder(rel, mode, my_group); }
    void file(const std::string& rel, mode_t mode, unsigned uid, unsigned gid) {
        std::ofstream(path(rel)) << "content\n";
        EXPECT_EQ(::chown(path(rel).c_str(), uid, gid), 0) << rel;
        ::chmod(path(rel).c_str(), mode);
    }
    void file(const std::string& rel, mode_t mode) { file(rel, mode, me, my_group); }

    const unsigned me = ::geteuid();
    const unsigned my_group = ::getegid();
    const bool privileged = me == 0;
    // The group of the folder "group" and its file.
    const unsigned shared_group = privileged ? nobody : my_group;
    // A caller who owns open/mine.
    const av::file_caller owner = privileged ? av::caller_of(nobody, nobody) : av::caller_of(me, my_group);
    std::string root_;
};

TEST_F(CallerOpen, OnlyWhatTheCallerMayReadOpensInEitherWay) {
    const av::file_caller as_nobody = av::caller_of(nobody, nobody);
    const av::file_caller in_group = av::caller_of(4242, shared_group);  // another user of the folder's group
    const av::file_caller as_root = av::caller_of(0, 0);
    const struct {
        const char* name;
        const av::file_caller& caller;
        std::string path;
        bool opens;
    } cases[] = {
        {"readable by all", as_nobody, path("open/shared"), true},
        {"the owner's own", owner, path("open/mine"), true},
        {"another's private file", as_nobody, path("open/private"), false},
        {"in a folder it may not search", as_nobody, path("closed/shared"), false},
        {"by its group", in_group, path("group/shared"), true},
        {"missing", as_nobody, path("open/none"), false},
        {"a link at the end", as_nobody, path("open/link"), false},
        {"a FIFO", as_nobody, path("open/fifo"), false},
        {"a folder", as_nobody, path("open"), false},
        {"a relative name", as_nobody, "open/shared", false},
        {"root reads a private file", as_root, path("closed/shared"), true},
    };
    for (const auto mode : {av::open_mode::as_caller, av::open_mode::walk}) {
        for (const auto& c : cases) {
            const int fd = av::open_for_caller(c.caller, c.path, mode);
            EXPECT_EQ(fd >= 0, c.opens) << c.name << (mode == av::open_mode::walk ? " (walk)" : " (as caller)");
            if (fd >= 0) {
                char buf[16] = {};
                EXPECT_EQ(::read(fd, buf, sizeof buf), 8) << c.name;
                EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << c.name;
                ::close(fd);
            }
        }
    }
    // The thread has its own identity back: the service still reads what only it may.
    const int fd = ::open(path("closed/shared").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
}

// Access ACLs that say otherwise than the mode bits, on files and on a folder: the kernel decides as
// the caller, the walk reads and weighs them itself.
TEST_F(CallerOpen, AccessAclsDecideInEitherWay) {
    const auto with_acl = [&](const std::string& rel, const char* text) {
        acl_t acl = acl_from_text(text);
        EXPECT_NE(acl, nullptr) << text;
        const int rc = acl_set_file(path(rel).c_str(), ACL_TYPE_ACCESS, acl);
        const int code = errno;
        acl_free(acl);
        return rc == 0 || code != EOPNOTSUPP;
    };
    file("open/acl_denied", 0644);
    if (!with_acl("open/acl_denied", "u::rw-,u:65534:---,g::r--,m::r--,o::r--"))
        GTEST_SKIP() << "the file system of " << root_ << " takes no ACLs";
    folder("acl_closed", 0755);
    ASSERT_TRUE(with_acl("acl_closed", "u::rwx,u:65534:---,g::r-x,m::r-x,o::r-x"));
    file("acl_closed/shared", 0644);
    file("open/acl_granted", 0600);
    ASSERT_TRUE(with_acl("open/acl_granted", "u::rw-,u:65534:r--,g::---,m::r--,o::---"));
    file("open/acl_masked", 0600);
    ASSERT_TRUE(with_acl("open/acl_masked", "u::rw-,u:65534:rw-,g::---,m::-w-,o::r--"));
    // With an empty mask the kernel reads the mode bits alone: the named entry gives way to others'.
    file("open/acl_empty_mask", 0600);
    ASSERT_TRUE(with_acl("open/acl_empty_mask", "u::rw-,u:65534:---,g::---,m::---,o::r--"));
    file("open/acl_group", 0600);
    ASSERT_TRUE(with_acl("open/acl_group", "u::rw-,g::---,g:4243:r--,m::r--,o::---"));
    file("open/acl_group_denied", 0644);
    ASSERT_TRUE(with_acl("open/acl_group_denied", "u::rw-,g::r--,g:4243:---,m::r--,o::r--"));

    const av::file_caller as_nobody = av::caller_of(nobody, nobody);
    const av::file_caller in_group{4242, 4242, {4242, 4243}};
    const struct {
        const char* name;
        const av::file_caller& caller;
        const char* rel;
        bool opens;
    } cases[] = {
        {"a file its ACL denies", as_nobody, "open/acl_denied", false},
        {"behind a folder its ACL closes", as_nobody, "acl_closed/shared", false},
        {"a private file its ACL grants", as_nobody, "open/acl_granted", true},
        {"a grant the mask takes back", as_nobody, "open/acl_masked", false},
        {"an empty mask", as_nobody, "open/acl_empty_mask", true},
        {"a grant to a group of the caller", in_group, "open/acl_group", true},
        {"a group entry denies what others may", in_group, "open/acl_group_denied", false},
        {"another user reads the ACL's file", in_group, "open/acl_denied", true},
    };
    for (const auto mode : {av::open_mode::as_caller, av::open_mode::walk}) {
        for (const auto& c : cases) {
            const int fd = av::open_for_caller(c.caller, path(c.rel), mode);
            EXPECT_EQ(fd >= 0, c.opens) << c.name << (mode == av::open_mode::walk ? " (walk)" : " (as caller)");
            if (fd >= 0) ::close(fd);
        }
    }
}

// Another process's working folder lies in a folder the caller may not search: /proc's link to it
// must not take the caller past that folder.
TEST_F(CallerOpen, NoWayInThroughTheLinksOfProc) {
    const std::string closed = path("closed");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::chdir(closed.c_str()) != 0) ::_exit(1);
        for (;;) ::pause();
    }
    const std::string cwd = "/proc/" + std::to_string(child) + "/cwd";
    for (int i = 0; i < 500 && fs::read_symlink(cwd) != closed; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(fs::read_symlink(cwd), closed);
    const av::file_caller as_nobody = av::caller_of(nobody, nobody);
    for (const auto mode : {av::open_mode::as_caller, av::open_mode::walk}) {
        for (const std::string& p : {cwd + "/shared", "/proc/self/root" + path("closed/shared")}) {
            const int fd = av::open_for_caller(as_nobody, p, mode);
            EXPECT_LT(fd, 0) << p << (mode == av::open_mode::walk ? " (walk)" : " (as caller)");
            if (fd >= 0) ::close(fd);
        }
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

}  // namespace
