#pragma once
// Opening a file that a caller of the scanning interface names, with the caller's rights rather than
// the service's: the service may read files its callers may not, and must not scan those for them.
#include <string>
#include <vector>

namespace av {

struct file_caller {
    unsigned uid = 0;
    unsigned gid = 0;
    std::vector<unsigned> groups;  // the supplementary groups, the primary one included
};

// The caller with the groups of its user (only its primary group when the user is unknown).
file_caller caller_of(unsigned uid, unsigned gid);

enum class open_mode {
    // The thread takes the caller's identity for the open when the service may (root), and no link of
    // /proc is followed; else as `walk`.
    as_caller,
    // The path is walked with openat from "/", the caller's search right checked on every folder and
    // its read right on the file, from their owner, group and mode or their access ACL; where the
    // right cannot be told for sure, it is refused.
    walk,
};

// Opens path read-only as the caller may: no link at its end is followed and only a regular file is
// answered. -1 with errno otherwise (EACCES when the caller lacks a right, whatever the service has).
int open_for_caller(const file_caller& caller, const std::string& path, open_mode mode = open_mode::as_caller);

}  // namespace av
