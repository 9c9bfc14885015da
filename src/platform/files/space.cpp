#include "platform/files/space.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace utility {

namespace {

constexpr std::uint64_t most_reserved = std::uint64_t(256) << 20;
constexpr std::uint64_t ask_again_after = std::uint64_t(1) << 20;

// What may be written to the file system of fd before its reserve is reached.
error room_on(int fd, const std::string& what, std::uint64_t& room, std::uint64_t& reserve) {
    struct stat kind{};
    struct statvfs st{};
    if (::fstat(fd, &kind) != 0 || ::fstatvfs(fd, &st) != 0)
        return error(what + ": cannot ask the disk for its free space: " + errno_text(errno));
    // A pipe or a device holds no disk, nor does a file system that keeps no figures (ramfs).
    if ((!S_ISREG(kind.st_mode) && !S_ISDIR(kind.st_mode)) || st.f_blocks == 0) {
        room = std::numeric_limits<std::uint64_t>::max();
        reserve = 0;
        return {};
    }
    const std::uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
    reserve = disk_reserve(static_cast<std::uint64_t>(st.f_blocks) * unit);
    // What an ordinary user may still take: the blocks kept for root are no room to fill.
    const std::uint64_t free = static_cast<std::uint64_t>(st.f_bavail) * unit;
    room = free > reserve ? free - reserve : 0;
    return {};
}

error no_room(const std::string& what, std::uint64_t bytes, std::uint64_t reserve) {
    return error(what + ": not enough free space, " + std::to_string(bytes) +
                 " more bytes would leave less than the " + std::to_string(reserve) + " bytes kept free on the disk");
}

}  // namespace

std::uint64_t disk_reserve(std::uint64_t size) { return std::min(size / 20, most_reserved); }

error room_above_reserve(int fd, std::uint64_t& room, const std::string& what) {
    std::uint64_t reserve = 0;
    return room_on(fd, what, room, reserve);
}

error check_free_space(int fd, std::uint64_t bytes, const std::string& what) {
    std::uint64_t room = 0, reserve = 0;
    if (auto e = room_on(fd, what, room, reserve)) return e;
    if (bytes > room) return no_room(what, bytes, reserve);
    return {};
}

error space_guard::take(std::uint64_t bytes) {
    if (!known_ || bytes > room_ || since_ >= ask_again_after) {
        std::uint64_t reserve = 0;
        if (auto e = room_on(fd_, what_, room_, reserve)) return e;
        known_ = true;
        since_ = 0;
        if (bytes > room_) return no_room(what_, bytes, reserve);
    }
    room_ -= bytes;
    since_ += bytes;
    return {};
}

}  // namespace utility
