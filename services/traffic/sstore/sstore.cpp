#include "services/traffic/sstore/sstore.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <set>

namespace sstore {

namespace {

bool digits(const std::string& s, std::size_t from, std::size_t count) {
    for (std::size_t i = from; i < from + count; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// "YYYY-MM-DD.sqlite" exactly: ASCII digits, lower-case suffix, nothing before or after.
bool day_database_name(const std::string& name) {
    static const std::string suffix = ".sqlite";
    return name.size() == 10 + suffix.size() && digits(name, 0, 4) && name[4] == '-' && digits(name, 5, 2) &&
           name[7] == '-' && digits(name, 8, 2) && name.compare(10, std::string::npos, suffix) == 0;
}

// The dates of the matching names that are calendar dates, once each, ascending.
utility::error valid_dates(const std::string& folder, std::set<std::string>& out, std::vector<utility::error>* skipped) {
    DIR* d = ::opendir(folder.c_str());
    if (!d) return utility::os_error("open", folder, errno);
    std::set<std::string> names;
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (day_database_name(name)) names.insert(name.substr(0, 10));
        errno = 0;
    }
    const int read_errno = errno;
    ::closedir(d);
    if (read_errno) return utility::os_error("readdirent", folder, read_errno);
    for (const auto& date : names) {
        utility::time_point t;
        if (auto e = parse_day(date, t)) {
            if (skipped) skipped->push_back(utility::error(date + ".sqlite: " + e.text()));
            continue;
        }
        out.insert(date);
    }
    return {};
}

template <class Key>
utility::error listed(const std::string& folder, std::vector<std::string>& out, std::vector<utility::error>* skipped,
                      Key key) {
    out.clear();
    std::set<std::string> dates;
    if (auto e = valid_dates(folder, dates, skipped)) return e;
    std::set<std::string> keys;
    for (const auto& d : dates) keys.insert(key(d));
    out.assign(keys.begin(), keys.end());
    return {};
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

utility::error parse_day(const std::string& date, utility::time_point& out) {
    if (date.size() != 10 || !digits(date, 0, 4) || date[4] != '-' || !digits(date, 5, 2) || date[7] != '-' ||
        !digits(date, 8, 2))
        return utility::error("parsing time \"" + date + "\": not a date YYYY-MM-DD");
    const int year = std::stoi(date.substr(0, 4)), month = std::stoi(date.substr(5, 2)), day = std::stoi(date.substr(8, 2));
    static const int days_in[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return utility::error("parsing time \"" + date + "\": month out of range");
    if (day < 1 || day > days_in[month - 1] + (month == 2 && leap(year) ? 1 : 0))
        return utility::error("parsing time \"" + date + "\": day out of range");
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_isdst = -1;  // mktime settles whether summer time applies at that midnight
    out = utility::time_point::from_unix(static_cast<std::int64_t>(std::mktime(&tm)));
    return {};
}

utility::error AvailableDates(const std::string& folder, std::vector<std::string>& out,
                              std::vector<utility::error>* skipped) {
    return listed(folder, out, skipped, [](const std::string& d) { return d; });
}

utility::error AvailableMonths(const std::string& folder, std::vector<std::string>& out,
                               std::vector<utility::error>* skipped) {
    return listed(folder, out, skipped, [](const std::string& d) { return d.substr(0, 7); });
}

utility::error AvailableYears(const std::string& folder, std::vector<std::string>& out,
                              std::vector<utility::error>* skipped) {
    return listed(folder, out, skipped, [](const std::string& d) { return d.substr(0, 4); });
}

utility::error AvailableFiles(const std::string& folder, std::vector<File>& out, std::vector<utility::error>* skipped) {
    out.clear();
    std::vector<std::string> dates;
    if (auto e = AvailableDates(folder, dates, skipped)) return e;
    std::vector<File> files;
    for (const auto& date : dates) {
        File f;
        f.Name = date + ".sqlite";
        f.Path = (std::filesystem::path(folder) / f.Name).string();
        struct stat st{};
        if (::stat(f.Path.c_str(), &st) != 0) {
            const int code = errno;
            auto e = utility::os_error("stat", f.Path, code);
            if (code != ENOENT) return e;
            if (skipped) skipped->push_back(std::move(e));
            continue;
        }
        f.Size = static_cast<std::int64_t>(st.st_size);
        if (auto e = parse_day(date, f.Date)) return e;  // checked by the listing already
        files.push_back(std::move(f));
    }
    out = std::move(files);
    return {};
}

}  // namespace sstore
