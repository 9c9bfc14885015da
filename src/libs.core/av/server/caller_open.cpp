#include "libs.core/av/server/caller_open.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace av {

namespace {

constexpr int path_flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
constexpr int read_flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

struct fd_guard {
    int fd = -1;
    ~fd_guard() {
        if (fd >= 0) ::close(fd);
    }
    int release() {
        const int f = fd;
        fd = -1;
        return f;
    }
};

int fail(int code) {
    errno = code;
    return -1;
}

bool in_groups(const file_caller& c, unsigned gid) {
    return gid == c.gid || std::find(c.groups.begin(), c.groups.end(), gid) != c.groups.end();
}

// The caller's right (4 read, 1 search) on what st describes, as the mode bits grant it.
bool may(const file_caller& c, const struct stat& st, unsigned right) {
    if (c.uid == 0) return right == 4 || S_ISDIR(st.st_mode) || (st.st_mode & 0111);
    const unsigned shift = st.st_uid == c.uid ? 6 : in_groups(c, st.st_gid) ? 3 : 0;
    return ((st.st_mode >> shift) & right) != 0;
}

// The file itself, opened for reading after `located` (an O_PATH descriptor of it) showed a regular
// file: a device is never opened, and a file swapped in between is refused.
int open_located(int dir, const char* name, int located) {
    struct stat was{};
    if (::fstat(located, &was) != 0) return -1;
    if (!S_ISREG(was.st_mode)) return fail(EACCES);
    fd_guard fd{::openat(dir, name, read_flags)};
    if (fd.fd < 0) return -1;
    struct stat now{};
    if (::fstat(fd.fd, &now) != 0) return -1;
    if (now.st_dev != was.st_dev || now.st_ino != was.st_ino) return fail(EACCES);
    ::fcntl(fd.fd, F_SETFL, 0);
    return fd.release();
}

int open_walking(const file_caller& c, const std::string& path) {
    std::vector<std::string_view> parts;
    std::string_view rest(path);
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const auto part = rest.substr(0, slash);
        if (!part.empty()) parts.push_back(part);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (parts.empty()) return fail(EACCES);
    fd_guard dir{::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd < 0) return -1;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        struct stat st{};
        if (::fstat(dir.fd, &st) != 0) return -1;
        if (!may(c, st, 1)) return fail(EACCES);
        const std::string name(parts[i]);
        if (i + 1 < parts.size()) {
            // A link on the way is not followed: what it reaches would be checked as another path.
            fd_guard next{::openat(dir.fd, name.c_str(), path_flags | O_DIRECTORY)};
            if (next.fd < 0) return -1;
            std::swap(dir.fd, next.fd);
            continue;
        }
        fd_guard located{::openat(dir.fd, name.c_str(), path_flags)};
        if (located.fd < 0) return -1;
        struct stat file{};
        if (::fstat(located.fd, &file) != 0) return -1;
        if (!S_ISREG(file.st_mode)) return fail(EACCES);
        if (!may(c, file, 4)) return fail(EACCES);
        return open_located(dir.fd, name.c_str(), located.fd);
    }
    return fail(EACCES);
}

// The file-system identity of this thread only: the raw system calls, not the libc wrappers, which
// change every thread of the process.
struct identity {
    static bool take(const file_caller& c) {
        std::vector<gid_t> groups(c.groups.begin(), c.groups.end());
        if (groups.empty()) groups.push_back(c.gid);
        if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0) return false;
        ::syscall(SYS_setfsgid, c.gid);
        ::syscall(SYS_setfsuid, c.uid);
        // Both calls answer the identity before them: asked again, they tell whether it changed.
        return static_cast<unsigned>(::syscall(SYS_setfsgid, c.gid)) == c.gid &&
               static_cast<unsigned>(::syscall(SYS_setfsuid, c.uid)) == c.uid;
    }
    static void give_back(const std::vector<gid_t>& saved) {
        ::syscall(SYS_setfsuid, ::geteuid());
        ::syscall(SYS_setfsgid, ::getegid());
        ::syscall(SYS_setgroups, saved.size(), saved.data());
    }
};

// Answers -1 with `switched` false when the thread cannot take the caller's identity.
int open_switched(const file_caller& c, const std::string& path, bool& switched) {
    switched = false;
    const long count = ::syscall(SYS_getgroups, 0, nullptr);
    if (count < 0) return -1;
    std::vector<gid_t> saved(static_cast<std::size_t>(count));
    if (::syscall(SYS_getgroups, saved.size(), saved.data()) != count) return -1;
    const bool taken = identity::take(c);
    int fd = -1;
    int code = 0;
    if (taken) {
        fd_guard located{::open(path.c_str(), path_flags)};
        fd = located.fd < 0 ? -1 : open_located(AT_FDCWD, path.c_str(), located.fd);
        code = errno;
    }
    identity::give_back(saved);
    if (!taken) return -1;
    switched = true;
    errno = code;
    return fd;
}

}  // namespace

file_caller caller_of(unsigned uid, unsigned gid) {
    file_caller c{uid, gid, {gid}};
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found) return c;
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (::getgrouplist(found->pw_name, gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(found->pw_name, gid, groups.data(), &count) < 0) return c;
    }
    groups.resize(static_cast<std::size_t>(count));
    c.groups.assign(groups.begin(), groups.end());
    return c;
}

int open_for_caller(const file_caller& caller, const std::string& path, open_mode mode) {
    // A relative name would be read against the service's own folder, which means nothing to a caller.
    if (path.empty() || path.front() != '/') return fail(EACCES);
    if (mode == open_mode::as_caller && ::geteuid() == 0) {
        bool switched = false;
        const int fd = open_switched(caller, path, switched);
        if (switched) return fd;
    }
    return open_walking(caller, path);
}

}  // namespace av
