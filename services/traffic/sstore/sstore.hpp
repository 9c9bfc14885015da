#pragma once
// The day databases `YYYY-MM-DD.sqlite` of a stats folder, found by their names alone (no database is
// opened), and the days, months and years for which reports can be made from them.
//
// A name of that form whose digits are no calendar date (2026-02-30.sqlite), or a file that is gone
// before its size is read (the purger may delete it meanwhile), is left out of every listing and
// handed back in `skipped` for the caller to log, so that one stray name never fails a whole listing.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/files/error.hpp"
#include "services/utility/json_record.hpp"

namespace sstore {

struct File {
    std::string Name;          // "YYYY-MM-DD.sqlite"
    std::string Path;          // the folder and the name joined
    utility::time_point Date;  // local midnight of the date in the name
    std::int64_t Size = 0;     // as the file system gives it (also for a folder of that name)

    template <class V> void visit(V& v) { v("name", Name); v("path", Path); v("date", Date); v("size", Size); }
};

// Every listing returns its items sorted ascending and once each; a folder that cannot be listed
// gives its error and nothing. `skipped` (when given) receives one error per name left out.
utility::error AvailableDates(const std::string& folder, std::vector<std::string>& out,
                              std::vector<utility::error>* skipped = nullptr);
utility::error AvailableMonths(const std::string& folder, std::vector<std::string>& out,
                               std::vector<utility::error>* skipped = nullptr);
utility::error AvailableYears(const std::string& folder, std::vector<std::string>& out,
                              std::vector<utility::error>* skipped = nullptr);
// In date order. A size query that fails otherwise than by a missing file (access refused) fails the
// whole listing.
utility::error AvailableFiles(const std::string& folder, std::vector<File>& out,
                              std::vector<utility::error>* skipped = nullptr);

// Local midnight of a "YYYY-MM-DD" text, or the error naming why it is no calendar date.
utility::error parse_day(const std::string& date, utility::time_point& out);

}  // namespace sstore
