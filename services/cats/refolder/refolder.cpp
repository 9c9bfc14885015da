#include "services/cats/refolder/refolder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "include.core/utility/text/text.hpp"
#include "platform/files/files.hpp"
#include "services/cats/utils/utils.hpp"

namespace refolder {

namespace {

constexpr std::string_view reserved_label = "index";

bool lower_letter(char c) { return c >= 'a' && c <= 'z'; }

}  // namespace

bool ValidLabel(std::string_view label) {
    // A DNS label is at most 63 characters; a longer one would also make a file name the save cannot
    // create, and that failure would keep the store's other files from being written.
    if (label.empty() || label.size() > 63) return false;
    if (std::all_of(label.begin(), label.end(), lower_letter)) return true;
    if (label.size() <= 4 || label.substr(0, 4) != "xn--") return false;
    return std::all_of(label.begin() + 4, label.end(),
                       [](char c) { return lower_letter(c) || (c >= '0' && c <= '9') || c == '-'; });
}

std::optional<refile::Domain> Searcher::Find(std::string_view domain) const {
    const std::string name = utility::text::to_lower(domain);
    const auto table = Searchers.find(utils::ParseTopLevelDomain(name));
    if (table == Searchers.end()) return std::nullopt;
    const auto it = table->second.Domains.find(name);
    if (it == table->second.Domains.end()) return std::nullopt;
    return it->second;
}

utility::error Searcher::Add(refile::Domain record) {
    record.Name = utility::text::to_lower(record.Name);
    const std::string label(utils::ParseTopLevelDomain(record.Name));
    // A file of any other label would never be loaded again, and its next save would drop it.
    if (!ValidLabel(label) || label == reserved_label)
        return utility::error("cannot get the last part from  " + record.Name);
    auto it = Searchers.find(label);
    if (it == Searchers.end())
        it = Searchers.emplace(label, refile::AllocateSearcher(Folder + "/" + label + ".json", label)).first;
    it->second.Put(std::move(record));
    return {};
}

void Searcher::Remove(std::string_view domain) {
    const std::string name = utility::text::to_lower(domain);
    const auto table = Searchers.find(utils::ParseTopLevelDomain(name));
    if (table != Searchers.end()) table->second.Erase(name);
}

utility::error EnumerateFiles(const std::string& folder, std::vector<std::string>& out) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return utility::os_error("open", folder, errno);
    std::vector<std::string> labels;
    errno = 0;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name(e->d_name);
        constexpr std::string_view ext = ".json";
        if (name.size() <= ext.size() || name.substr(name.size() - ext.size()) != ext) continue;
        const auto label = name.substr(0, name.size() - ext.size());
        if (!ValidLabel(label)) continue;
        // Plain files only: no folders, and no links that could lead out of the folder.
        struct stat st {};
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        labels.emplace_back(label);
        errno = 0;
    }
    const int read_errno = errno;
    ::closedir(dir);
    if (read_errno != 0) return utility::os_error("readdirent", folder, read_errno);
    std::sort(labels.begin(), labels.end());
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
    out = std::move(labels);
    return {};
}

utility::error LoadSearcher(const std::string& folder, const std::string& id, Searcher& out) {
    if (id.empty()) return utility::error("ID of searcher with path '" + folder + "' is empty");
    if (!utility::folder_exists(folder))
        return utility::error("definition folder '" + folder + "' does not exist or is not accessible");
    std::vector<std::string> labels;
    if (auto e = EnumerateFiles(folder, labels)) return e;
    Searcher s;
    s.ID = id;
    s.Folder = folder;
    for (const auto& label : labels) {
        if (label == reserved_label) continue;
        const std::string file = folder + "/" + label + ".json";
        if (!utility::file_exists(file)) continue;
        refile::Searcher table;
        if (auto e = refile::LoadSearcher(file, label, table)) return e;
        s.Searchers.insert_or_assign(label, std::move(table));
    }
    out = std::move(s);
    return {};
}

utility::error SaveSearcher(const Searcher& s) {
    for (const auto& [label, table] : s.Searchers)
        if (auto e = refile::SaveDomains(table.File, table.Records())) return e;
    return {};
}

}  // namespace refolder
