#pragma once
// The one zip extractor of the background programs, safe against hostile archives: nothing is ever
// written outside the target folder, links and devices are refused, modes are reduced to 0644 / 0755
// and the archive's size and entry count are capped, as is what it may take of the disk's free space.
#include <cstdint>
#include <string>

#include "platform/files/error.hpp"

namespace utility {

struct unzip_options {
    // Whether a file entry whose folders the archive does not list gets them made (0755) or fails.
    bool make_parents = false;
    std::uint64_t max_bytes = std::uint64_t(1) << 30;  // unpacked, all entries together
    std::uint64_t max_entries = 10000;
};

// Extracts the archive into the folder (made with its parents first), entry by entry in archive
// order; an existing file of an entry's name is truncated and rewritten. The first refused or failed
// entry ends the extraction with an error that names it; the entries before it stay written.
error Unzip(const std::string& zip_path, const std::string& folder, const unzip_options& options = {});

}  // namespace utility
