#pragma once
// The day, month and year folders of a report tree (`YYYY-MM-DD`, `YYYY-MM`, `YYYY` directly inside
// `reports_dir`), found by their names alone. Only real folders count: a link, even to a folder, or a
// file of such a name is no report folder. Everything else of the tree (`realtime`, trees still being
// built under ".temp", `days.json`, the lock files) matches none of the names.
//
// Every listing is ascending by name. A `reports_dir` that does not exist yet is empty; one that
// cannot be listed gives its error and nothing.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/files/error.hpp"
#include "services/utility/json_record.hpp"

namespace rstore {

enum FolderType : int { Day = 0, Month = 1, Year = 2 };

struct Folder {
    std::string Name;          // as in the tree
    std::string Path;          // `reports_dir` joined with the name
    int Type = Day;
    utility::time_point Date;  // local midnight of the period's first day
    std::int64_t Size = 0;     // never filled
};

// The names of the day, month and year folders; whether their digits make a date is not asked.
utility::error AvailableDates(const std::string& dir, std::vector<std::string>& out);
utility::error AvailableMonths(const std::string& dir, std::vector<std::string>& out);
utility::error AvailableYears(const std::string& dir, std::vector<std::string>& out);

// The folders with their dates. A name whose digits are no calendar date or month (2025-02-30,
// 2025-13) is left out and added to `skipped`, so one stray folder never hides the others.
utility::error AvailableDailyReports(const std::string& dir, std::vector<Folder>& out,
                                     std::vector<std::string>* skipped = nullptr);
utility::error AvailableMonthlyReports(const std::string& dir, std::vector<Folder>& out,
                                       std::vector<std::string>* skipped = nullptr);
utility::error AvailableYearlyReports(const std::string& dir, std::vector<Folder>& out,
                                      std::vector<std::string>* skipped = nullptr);

}  // namespace rstore
