#include "libs.core/av/server/caller_open.hpp"

#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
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
bool may_by_mode(const file_caller& c, const struct stat& st, unsigned right) {
    const unsigned shift = st.st_uid == c.uid ? 6 : in_groups(c, st.st_gid) ? 3 : 0;
    return ((st.st_mode >> shift) & right) != 0;
}

struct acl_guard {
    acl_t acl;
    ~acl_guard() {
        if (acl) acl_free(acl);
    }
};

bool entry_grants(acl_entry_t entry, unsigned right, bool masked, acl_permset_t mask) {
    acl_permset_t perms = nullptr;
    if (acl_get_permset(entry, &perms) != 0) return false;
    const acl_perm_t perm = right == 4 ? ACL_READ : ACL_EXECUTE;
    return acl_get_perm(perms, perm) == 1 && (!masked || acl_get_perm(mask, perm) == 1);
}

// The caller's right as an access ACL grants it, in the order the kernel checks one: the owner's
// entry, a named user's, the groups' (any one that grants), the others'. Named entries and groups are
// limited by the mask.
bool may_by_acl(const file_caller& c, const struct stat& st, acl_t acl, unsigned right) {
    acl_entry_t entry = nullptr;
    acl_permset_t mask = nullptr;
    bool masked = false;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag{};
        if (acl_get_tag_type(entry, &tag) == 0 && tag == ACL_MASK && acl_get_permset(entry, &mask) == 0) masked = true;
    }
    acl_entry_t user_entry = nullptr, other = nullptr;
    bool group_matched = false, group_grants = false;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag{};
        if (acl_get_tag_type(entry, &tag) != 0) return false;
        if (tag == ACL_USER_OBJ && st.st_uid == c.uid) {
            return entry_grants(entry, right, false, nullptr);
        } else if (tag == ACL_USER || tag == ACL_GROUP) {
            auto* id = static_cast<id_t*>(acl_get_qualifier(entry));
            if (!id) return false;
            const unsigned who = *id;
            acl_free(id);
            if (tag == ACL_USER && who == c.uid) user_entry = entry;
            if (tag == ACL_GROUP && in_groups(c, who)) {
                group_matched = true;
                group_grants = group_grants || entry_grants(entry, right, masked, mask);
            }
        } else if (tag == ACL_GROUP_OBJ && in_groups(c, st.st_gid)) {
            group_matched = true;
            group_grants = group_grants || entry_grants(entry, right, masked, mask);
        } else if (tag == ACL_OTHER) {
            other = entry;
        }
    }
    if (st.st_uid == c.uid) return false;  // an ACL without the owner's entry is no valid one
    if (user_entry) return entry_grants(user_entry, right, masked, mask);
    if (group_matched) return group_grants;
    return other && entry_grants(other, right, false, nullptr);
}

// The caller's right on the object of `fd` (an O_PATH descriptor) that st describes, from its mode
// bits or, when it has one, its access ACL. False whenever the right cannot be told for sure: the
// ACL cannot be read, or the object carries an ACL of another model (NFSv4's).
bool may(const file_caller& c, int fd, const struct stat& st, unsigned right) {
    if (c.uid == 0) return right == 4 || S_ISDIR(st.st_mode) || (st.st_mode & 0111);
    // The descriptor's own name: an O_PATH descriptor takes no xattr calls of its own.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::getxattr(self.c_str(), "system.nfs4_acl", nullptr, 0) >= 0 || (errno != ENODATA && errno != EOPNOTSUPP))
        return false;
    // The kernel reads an ACL only while the mode's group bits (the mask) grant anything; with none
    // the mode bits alone decide, the named entries as well.
    if ((st.st_mode & S_IRWXG) == 0) return may_by_mode(c, st, right);
    if (::getxattr(self.c_str(), "system.posix_acl_access", nullptr, 0) < 0) {
        if (errno == ENODATA || errno == EOPNOTSUPP) return may_by_mode(c, st, right);
        return false;
    }
    const acl_guard acl{acl_get_file(self.c_str(), ACL_TYPE_ACCESS)};
    return acl.acl && may_by_acl(c, st, acl.acl, right);
}

// openat, or with `resolve` openat2 with those resolve flags.
int open_at(int dir, const char* name, int flags, std::uint64_t resolve) {
    if (!resolve) return ::openat(dir, name, flags);
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = resolve;
    return static_cast<int>(::syscall(SYS_openat2, dir, name, &how, sizeof how));
}

// The file itself, opened for reading after `located` (an O_PATH descriptor of it) showed a regular
// file: a device is never opened, and a file swapped in between is refused.
int open_located(int dir, const char* name, int located, std::uint64_t resolve = 0) {
    struct stat was{};
    if (::fstat(located, &was) != 0) return -1;
    if (!S_ISREG(was.st_mode)) return fail(EACCES);
    fd_guard fd{open_at(dir, name, read_flags, resolve)};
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
        if (!may(c, dir.fd, st, 1)) return fail(EACCES);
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
        if (!may(c, located.fd, file, 4)) return fail(EACCES);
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
    bool resolvable = true;
    if (taken) {
        // The links of /proc lead wherever their process is, past folders the caller may not search,
        // and the service keeps the right to follow them whatever its file-system identity.
        fd_guard located{open_at(AT_FDCWD, path.c_str(), path_flags, RESOLVE_NO_MAGICLINKS)};
        fd = located.fd < 0 ? -1 : open_located(AT_FDCWD, path.c_str(), located.fd, RESOLVE_NO_MAGICLINKS);
        code = errno;
        resolvable = !(located.fd < 0 && (code == ENOSYS || code == E2BIG));
    }
    identity::give_back(saved);
    // A kernel without openat2 leaves the walk.
    if (!taken || !resolvable) return -1;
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
