#pragma once
// The free space that downloads and unpacking leave on the disk they write to, so that a body or an
// archive larger than the disk stops before the proxy, its logs and its databases run out of room.
#include <cstdint>
#include <string>

#include "platform/files/error.hpp"

namespace utility {

// The free space kept on a file system of `size` bytes: 5 % of it or 256 MiB, whichever is less.
std::uint64_t disk_reserve(std::uint64_t size);

// How many bytes may still be written to the file system of `fd` before only its reserve is left free.
error room_above_reserve(int fd, std::uint64_t& room, const std::string& what);

// Whether `bytes` more can be written to the file system of `fd` (a file or a folder on it) and still
// leave its reserve free; an error naming `what` when not, or when the file system cannot be asked.
// A descriptor of anything else (a pipe) has no reserve.
error check_free_space(int fd, std::uint64_t bytes, const std::string& what);

// The writes of one download or unpacking into the file system of `fd`, counted against its reserve:
// the file system is asked again every few MiB, since others write to it as well.
class space_guard {
public:
    space_guard(int fd, std::string what) : fd_(fd), what_(std::move(what)) {}
    // Before `bytes` more are written.
    error take(std::uint64_t bytes);

private:
    int fd_;
    std::string what_;
    bool known_ = false;
    std::uint64_t room_ = 0;   // what may still be written since the file system was last asked
    std::uint64_t since_ = 0;  // written since then
};

}  // namespace utility
