#include "services/traffic/rstore/rstore.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "services/traffic/sstore/sstore.hpp"

namespace rstore {

namespace {

bool digits(const std::string& s, std::size_t from, std::size_t count) {
    for (std::size_t i = from; i < from + count; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

bool day_name(const std::string& n) {
    return n.size() == 10 && digits(n, 0, 4) && n[4] == '-' && digits(n, 5, 2) && n[7] == '-' && digits(n, 8, 2);
}
bool month_name(const std::string& n) { return n.size() == 7 && digits(n, 0, 4) && n[4] == '-' && digits(n, 5, 2); }
bool year_name(const std::string& n) { return n.size() == 4 && digits(n, 0, 4); }

// The names of the entries of `dir` that have the shape and are folders themselves (links are not
// followed), ascending.
template <class Shape>
utility::error folders(const std::string& dir, Shape shape, std::vector<std::string>& out) {
    out.clear();
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        const int code = errno;
        if (code == ENOENT) return {};
        return utility::os_error("open", dir, code);
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (shape(name)) {
            struct stat st{};
            if (::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) names.push_back(std::move(name));
        }
        errno = 0;
    }
    const int read_errno = errno;
    ::closedir(d);
    if (read_errno) return utility::os_error("readdirent", dir, read_errno);
    std::sort(names.begin(), names.end());
    out = std::move(names);
    return {};
}

// Folders of one type; `first_day` turns a name into the "YYYY-MM-DD" of the period's first day.
template <class Shape, class FirstDay>
utility::error reports(const std::string& dir, Shape shape, FirstDay first_day, int type, std::vector<Folder>& out,
                       std::vector<std::string>* skipped) {
    out.clear();
    std::vector<std::string> names;
    if (auto e = folders(dir, shape, names)) return e;
    for (const auto& name : names) {
        Folder f;
        if (sstore::parse_day(first_day(name), f.Date)) {
            if (skipped) skipped->push_back(name);
            continue;
        }
        f.Name = name;
        f.Path = (std::filesystem::path(dir) / name).string();
        f.Type = type;
        out.push_back(std::move(f));
    }
    return {};
}

}  // namespace

utility::error AvailableDates(const std::string& dir, std::vector<std::string>& out) {
    return folders(dir, day_name, out);
}

utility::error AvailableMonths(const std::string& dir, std::vector<std::string>& out) {
    return folders(dir, month_name, out);
}

utility::error AvailableYears(const std::string& dir, std::vector<std::string>& out) {
    return folders(dir, year_name, out);
}

utility::error AvailableDailyReports(const std::string& dir, std::vector<Folder>& out,
                                     std::vector<std::string>* skipped) {
    return reports(dir, day_name, [](const std::string& n) { return n; }, Day, out, skipped);
}

utility::error AvailableMonthlyReports(const std::string& dir, std::vector<Folder>& out,
                                       std::vector<std::string>* skipped) {
    return reports(dir, month_name, [](const std::string& n) { return n + "-01"; }, Month, out, skipped);
}

utility::error AvailableYearlyReports(const std::string& dir, std::vector<Folder>& out,
                                      std::vector<std::string>* skipped) {
    return reports(dir, year_name, [](const std::string& n) { return n + "-01-01"; }, Year, out, skipped);
}

}  // namespace rstore
