#pragma once
// One entry of the master's list of a node's stored logs.
#include <string>
#include <vector>

namespace cluster::common {

struct LogFile {
    std::string Name;
    std::string Checksum;  // the size in bytes, in decimal
    std::string Digest;    // MD5 as 32 upper-case hex digits; empty (and not written) for folders and "."
};

// The JSON array of the entries, each element and member on its own line with one blank of
// indentation per level, no line break at the end.
std::string encode_logs_list(const std::vector<LogFile>& list);

}  // namespace cluster::common
