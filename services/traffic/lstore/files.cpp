#include "services/traffic/lstore/files.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace lstore {

namespace {

bool two_digits(const std::string& s, std::size_t pos, int& out) {
    if (s[pos] < '0' || s[pos] > '9' || s[pos + 1] < '0' || s[pos + 1] > '9') return false;
    out = (s[pos] - '0') * 10 + (s[pos + 1] - '0');
    return true;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// A name of the log form whose digits are no calendar date.
constexpr int not_a_date_kind = 2;

}  // namespace

void sort_older_first(OlderFirst& files) {
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.Date.seconds < b.Date.seconds; });
}

utility::error parseDate(const std::string& name, utility::time_point& out) {
    // YYYY-MM-DD, any one character, "access.log"
    static const std::string tail = "access.log";
    const bool shaped = name.size() == 10 + 1 + tail.size() && name[4] == '-' && name[7] == '-' &&
                        name.compare(11, tail.size(), tail) == 0 &&
                        std::all_of(name.begin(), name.begin() + 4, [](char c) { return c >= '0' && c <= '9'; });
    int month = 0, day = 0;
    if (!shaped || !two_digits(name, 5, month) || !two_digits(name, 8, day)) {
        return utility::error("cannot parse date from the log file name: " + name);
    }
    const int year = std::stoi(name.substr(0, 4));
    static const int days_in[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12)
        return utility::error("parsing time \"" + name.substr(0, 10) + "\": month out of range", not_a_date_kind);
    const int last = days_in[month - 1] + (month == 2 && leap(year) ? 1 : 0);
    if (day < 1 || day > last)
        return utility::error("parsing time \"" + name.substr(0, 10) + "\": day out of range", not_a_date_kind);
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    out = utility::time_point::from_unix(static_cast<std::int64_t>(t));
    return {};
}

utility::error NewFile(const std::string& path, const std::string& name, std::int64_t size, File& out) {
    utility::time_point date;
    if (auto e = parseDate(name, date)) return e;
    out = File{name, path, date, size, ""};
    return {};
}

utility::error ListFolder(const std::string& folder, std::vector<File>& out, std::vector<std::string>* passed_over) {
    out.clear();
    DIR* d = ::opendir(folder.c_str());
    if (!d) {
        const int code = errno;
        if (code == ENOENT) return {};  // not created yet: no logs
        return utility::os_error("open", folder, code);
    }
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        errno = 0;
        if (name == "." || name == "..") continue;
        const std::string path = folder + "/" + name;
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0) {  // gone since the listing
            errno = 0;
            continue;
        }
        File f;
        if (auto bad = NewFile(path, name, static_cast<std::int64_t>(st.st_size), f)) {
            if (passed_over && bad.kind() == not_a_date_kind) passed_over->push_back(name);
        } else {
            out.push_back(std::move(f));
        }
        errno = 0;
    }
    const int read_errno = errno;
    ::closedir(d);
    if (read_errno) return utility::os_error("readdirent", folder, read_errno);
    return {};
}

std::vector<File> EnumerateFolder(const std::string& folder) {
    std::vector<File> out;
    (void)ListFolder(folder, out, nullptr);  // what was read before a failure still counts
    return out;
}

OlderFirst EnumerateAll(const std::vector<std::string>& folders) {
    OlderFirst all;
    for (const auto& f : folders) {
        auto files = EnumerateFolder(f);
        all.insert(all.end(), std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
    }
    sort_older_first(all);
    return all;
}

OlderFirst EnumerateLast(const std::vector<std::string>& folders) {
    OlderFirst last;
    for (const auto& f : folders) {
        auto files = EnumerateFolder(f);
        if (files.empty()) continue;
        sort_older_first(files);
        last.push_back(std::move(files.back()));
    }
    sort_older_first(last);
    return last;
}

}  // namespace lstore
