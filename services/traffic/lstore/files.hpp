#pragma once
// The daily access logs `<YYYY-MM-DD>.access.log` found in the configured log folders.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/files/error.hpp"
#include "services/utility/json_record.hpp"

namespace lstore {

struct File {
    std::string Name;            // base name
    std::string Path;            // "<folder>/<name>", the text the collector's state file keeps
    utility::time_point Date;    // local midnight of the date in the name
    std::int64_t Size = 0;
    std::string Checksum;        // always empty

    template <class V> void visit(V& v) {
        v("name", Name); v("path", Path); v("date", Date); v("size", Size); v("checksum", Checksum);
    }
};

using OlderFirst = std::vector<File>;

// Sorts by date, oldest first; files of one date keep no particular order.
void sort_older_first(OlderFirst& files);

// Local midnight of the date in a log's name, or "cannot parse date from the log file name: <name>".
utility::error parseDate(const std::string& name, utility::time_point& out);

utility::error NewFile(const std::string& path, const std::string& name, std::int64_t size, File& out);

// The logs of one folder; a folder that cannot be listed gives none.
std::vector<File> EnumerateFolder(const std::string& folder);
// The same, with what EnumerateFolder keeps to itself: a folder that exists but cannot be listed gives
// its error (with the logs read before it), one that does not exist is empty; names of the log form
// whose date is no calendar date (2024-02-30.access.log) are added to `passed_over`.
utility::error ListFolder(const std::string& folder, std::vector<File>& out, std::vector<std::string>* passed_over);
// The logs of every folder, oldest first.
OlderFirst EnumerateAll(const std::vector<std::string>& folders);
// The newest log of each folder that has one, oldest first.
OlderFirst EnumerateLast(const std::vector<std::string>& folders);

}  // namespace lstore
