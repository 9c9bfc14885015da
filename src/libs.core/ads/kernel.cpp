#include "libs.core/ads/kernel.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "include.core/utility/uuid/random_uuid.hpp"

namespace fs = std::filesystem;

namespace ads {

std::string list_id_of(const std::string& path) { return fs::path(path).parent_path().filename().string(); }

namespace {

// Calls `ask(engine)` for the engines of the enabled ids in ascending id order until one answers.
// The map and the set are both ordered by the bytes of the id, so one merged walk does.
template <typename Engines, typename Ask>
void ask_enabled(const Engines& engines, const std::set<std::string>& enabled, Ask&& ask) {
    auto e = engines.begin();
    auto s = enabled.begin();
    while (e != engines.end() && s != enabled.end()) {
        if (e->first < *s) {
            e = engines.lower_bound(*s);
        } else if (*s < e->first) {
            s = enabled.lower_bound(e->first);
        } else {
            if (ask(*e->second)) return;
            ++e;
            ++s;
        }
    }
}

template <typename Engine, typename Factory>
std::map<std::string, std::shared_ptr<Engine>> build_engines(const std::vector<list_entry>& entries,
                                                             std::vector<list_entry>* duplicates, Factory&& make) {
    std::map<std::string, std::shared_ptr<Engine>> engines;
    for (const auto& entry : entries) {
        if (engines.count(entry.id)) {
            if (duplicates) duplicates->push_back(entry);
            continue;
        }
        engines.emplace(entry.id, make(entry));
    }
    return engines;
}

// Removes `name` inside the open folder `dir` and, for a folder, everything in it. Links are
// removed as links and never entered; each folder is opened relative to its parent's descriptor,
// so a name swapped for a link part-way cannot lead the removal elsewhere.
void remove_at(int dir, const char* name, int depth) {
    if (::unlinkat(dir, name, 0) == 0) return;
    if (errno != EISDIR && errno != EPERM) return;
    if (depth > 64) return;
    const int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    if (DIR* d = ::fdopendir(fd)) {
        while (const dirent* ent = ::readdir(d)) {
            const std::string child = ent->d_name;
            if (child == "." || child == "..") continue;
            remove_at(::dirfd(d), child.c_str(), depth + 1);
        }
        ::closedir(d);
    } else {
        ::close(fd);
    }
    ::unlinkat(dir, name, AT_REMOVEDIR);
}

void remove_folder(const std::string& path) {
    const fs::path p(path);
    const std::string parent = p.parent_path().string();
    const std::string name = p.filename().string();
    if (name.empty()) return;
    const int dir = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    remove_at(dir, name.c_str(), 0);
    ::close(dir);
}

}  // namespace

}  // namespace ads

namespace ads::block {

kernel::kernel(std::map<std::string, std::shared_ptr<iengine>> engines) : engines_(std::move(engines)) {}

void kernel::check(result& out, const request& r, const std::set<std::string>& enabled) const {
    queries_.fetch_add(1, std::memory_order_relaxed);
    out = result{};
    ads::ask_enabled(engines_, enabled, [&](const iengine& e) {
        result a = e.match(r);
        if (a.list_id.empty()) return false;
        out = std::move(a);
        return true;
    });
}

void kernel::queries(std::uint64_t& out) const { out = queries_.load(std::memory_order_relaxed); }

std::shared_ptr<ikernel> kernel_factory(const std::vector<list_entry>& entries, std::vector<list_entry>* duplicates) {
    return std::make_shared<kernel>(
        ads::build_engines<iengine>(entries, duplicates, [](const list_entry& e) { return adb::urls::engine_factory(e); }));
}

easylist_tempdir_wrapper::easylist_tempdir_wrapper(const std::string& temp, const std::string& prefix,
                                                   const std::set<std::string>& paths,
                                                   std::vector<list_entry>* duplicates) {
    const std::string folder = (fs::path(temp) / (prefix + utility::random_uuid_string())).string();
    std::error_code ec;
    const auto st = fs::symlink_status(folder, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("exists", folder, ec);
    // The folder must be a new one of this wrapper's own: a name that is already there, even a
    // link, could be someone else's and is not used.
    if (fs::exists(st))
        throw fs::filesystem_error("create_directory", folder, std::make_error_code(std::errc::file_exists));
    if (::mkdir(folder.c_str(), 0700) != 0)
        throw fs::filesystem_error("create_directory", folder, std::error_code(errno, std::generic_category()));
    // A failed build removes its copies: reloads that keep failing must not fill the temp folder.
    try {
        std::vector<list_entry> entries;
        std::set<std::string> ids;
        for (const auto& path : paths) {
            std::string id = ads::list_id_of(path);
            if (!ids.insert(id).second) {
                if (duplicates) duplicates->push_back({id, path});
                continue;
            }
            const std::string copy = (fs::path(folder) / (id + ".easylist")).string();
            std::error_code cec;
            if (!fs::copy_file(path, copy, fs::copy_options::none, cec) || cec)
                throw fs::filesystem_error("copy_file", path, copy,
                                           cec ? cec : std::make_error_code(std::errc::file_exists));
            entries.push_back({std::move(id), copy});
        }
        inner_ = kernel_factory(entries);
    } catch (...) {
        ads::remove_folder(folder);
        throw;
    }
    folder_ = folder;
}

easylist_tempdir_wrapper::~easylist_tempdir_wrapper() {
    inner_.reset();
    if (!folder_.empty()) ads::remove_folder(folder_);
}

void easylist_tempdir_wrapper::check(result& out, const request& r, const std::set<std::string>& enabled) const {
    if (!inner_) {
        out = result{};
        return;
    }
    inner_->check(out, r, enabled);
}

void easylist_tempdir_wrapper::queries(std::uint64_t& out) const {
    if (!inner_) {
        out = 0;
        return;
    }
    inner_->queries(out);
}

std::shared_ptr<ikernel> easylist_tempdir_wrapper_factory(const std::string& temp, const std::string& prefix,
                                                          const std::set<std::string>& paths,
                                                          std::vector<list_entry>* duplicates) {
    return std::make_shared<easylist_tempdir_wrapper>(temp, prefix, paths, duplicates);
}

}  // namespace ads::block

namespace ads::hide {

kernel::kernel(std::map<std::string, std::shared_ptr<iengine>> engines) : engines_(std::move(engines)) {}

void kernel::check(answer& out, const std::string& host, const flt::htm::element& e,
                   const std::set<std::string>& enabled) const {
    queries_.fetch_add(1, std::memory_order_relaxed);
    out.list.clear();
    out.detail.clear();
    ads::ask_enabled(engines_, enabled, [&](const iengine& engine) {
        engine.check(out, host, e);
        return !out.list.empty();
    });
}

void kernel::queries(std::uint64_t& out) const { out = queries_.load(std::memory_order_relaxed); }

std::shared_ptr<ikernel> kernel_factory(const std::vector<list_entry>& entries, std::vector<list_entry>* duplicates) {
    return std::make_shared<kernel>(
        ads::build_engines<iengine>(entries, duplicates, [](const list_entry& e) { return adb::hide::engine_factory(e); }));
}

}  // namespace ads::hide
