#pragma once
// The file side of the access log: appends whole lines to the file of each line's own date.
#include <cstddef>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "libs/history/format.hpp"

namespace history {

// Queued text of one date: one or more whole lines, each with its line end, and the local time of the first.
struct record {
    local_time time;
    std::string line;
    std::size_t written = 0;  // bytes of `line` already in the file after an interrupted write
    std::size_t lines = 1;    // lines in `line`
};

class writer {
public:
    // Creates the folder when it is missing; throws std::runtime_error
    // "access logs folder '<folder>' does not exist or is not accessible" when it is still no folder.
    explicit writer(std::filesystem::path folder);

    // Appends the records in order, each to `<folder>/<its date>.access.log`, and removes each one
    // from the front as soon as it is wholly in its file. Throws std::system_error on the first
    // failure; the records not yet written stay in `pending` for a later call. The texts of the records
    // written are emptied into `spent` (when given) with their room, for the caller to fill again.
    void write_lines(std::deque<record>& pending, std::vector<std::string>* spent = nullptr);

    const std::filesystem::path& folder() const noexcept { return folder_; }

private:
    std::filesystem::path folder_;
    std::string buffer_;
};

}  // namespace history
