#include "services/ostrany/cluster/server/storage.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>

#include "platform/files/files.hpp"

namespace cluster::server {

namespace fs = std::filesystem;

namespace {

bool lexists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

utility::error folder_must_exist(const std::string& path, const char* what) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT)
        return utility::error(std::string(what) + " '" + path + "' does not exist or is not accessible");
    return {};
}

utility::error sorted_names(const std::string& folder, std::vector<std::string>& out) {
    out.clear();
    DIR* d = ::opendir(folder.c_str());
    if (!d) return utility::os_error("open", folder, errno);
    while (const dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        out.emplace_back(n);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return {};
}

std::string proc_fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

bool archive_number(std::string_view name, std::int64_t& number) {
    if (!name.ends_with(".zip")) return false;
    const std::string_view stem = name.substr(0, name.find('.'));
    const auto dash = stem.find('-');
    if (dash == std::string_view::npos || stem.find('-', dash + 1) != std::string_view::npos) return false;
    const std::string_view digits = stem.substr(0, dash);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    std::int64_t n = 0;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return false;
    number = n;
    return true;
}

std::string NormalizeHost(std::string_view host) {
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return std::string(host);
        const std::string_view rest = host.substr(close + 1);
        if (!rest.starts_with(':') || rest.find(':', 1) != std::string_view::npos) return std::string(host);
        return std::string(host.substr(1, close - 1));
    }
    const auto colon = host.find(':');
    if (colon == std::string_view::npos || host.find(':', colon + 1) != std::string_view::npos)
        return std::string(host);
    return std::string(host.substr(0, colon));
}

std::string NormalizeIp(std::string_view address) {
    std::string host = NormalizeHost(address);
    in6_addr a6;
    if (host.find(':') != std::string::npos && ::inet_pton(AF_INET6, host.c_str(), &a6) == 1 &&
        IN6_IS_ADDR_V4MAPPED(&a6)) {
        char buf[INET_ADDRSTRLEN] = {0};
        ::inet_ntop(AF_INET, a6.s6_addr + 12, buf, sizeof buf);
        return buf;
    }
    return host;
}

std::string last_element(std::string_view name) {
    const auto at = name.find_last_of("\\/");
    return std::string(at == std::string_view::npos ? name : name.substr(at + 1));
}

utility::error deployItem(const std::string& source, const std::string& target) {
    const std::string bak = target + ".bak";
    if (lexists(bak)) {
        std::error_code ec;
        fs::remove_all(bak, ec);  // removes a link itself, never what it points to
        if (ec) return utility::error("remove " + bak + ": " + ec.message());
    }
    if (lexists(target) && ::rename(target.c_str(), bak.c_str()) != 0)
        return utility::os_error("rename", target + " " + bak, errno);
    return utility::replace_file(source, target);
}

utility::error StorageConf::GetLatestConfigZip(std::string& bytes, std::string& path) const {
    bytes.clear();
    path.clear();
    std::vector<std::string> names;
    if (auto e = sorted_names(folder_, names)) return e;
    bool found = false;
    std::int64_t best = 0;
    std::string best_name;
    for (const auto& n : names) {
        std::int64_t number = 0;
        if (!archive_number(n, number)) continue;
        // Names come in ascending order: among equal numbers the later one wins.
        if (!found || number >= best) {
            found = true;
            best = number;
            best_name = n;
        }
    }
    if (!found) return {};
    const std::string full = folder_ + "/" + best_name;
    if (auto e = utility::read_whole_file(full, bytes)) return e;
    path = full;
    return {};
}

utility::error NewStorageConf(const std::string& folder, std::unique_ptr<StorageConf>& out) {
    if (auto e = folder_must_exist(folder, "Path to cluster configuration StorageConf")) return e;
    out = std::make_unique<StorageConf>(folder);
    return {};
}

utility::error NewStorageLogs(const std::string& folder, std::unique_ptr<StorageLogs>& out) {
    if (auto e = folder_must_exist(folder, "Path to cluster logs storage")) return e;
    out = std::make_unique<StorageLogs>(folder);
    return {};
}

upload_file::~upload_file() {
    if (fd_ >= 0) ::close(fd_);
    if (!named_.empty()) ::unlink(named_.c_str());
}

utility::error upload_file::write(std::string_view bytes) {
    return utility::write_all(fd_, bytes, named_.empty() ? "the uploaded file" : named_);
}

utility::error StorageLogs::make_node_folder(const std::string& node) const {
    const std::string path = node_folder(node);
    if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return {};
    if (errno != ENOENT) return utility::os_error("mkdir", path, errno);
    std::error_code ec;
    fs::create_directories(folder_, ec);
    if (ec) return utility::error("mkdir " + folder_ + ": " + ec.message());
    if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return {};
    return utility::os_error("mkdir", path, errno);
}

std::string StorageLogs::digest(const std::string& path, std::int64_t size, std::int64_t mtime_ns) {
    {
        std::lock_guard lock(digests_mutex_);
        const auto it = digests_.find(path);
        if (it != digests_.end() && it->second.size == size && it->second.mtime_ns == mtime_ns) return it->second.digest;
    }
    std::string d;
    if (utility::md5_of_file(path, d)) return "";
    std::lock_guard lock(digests_mutex_);
    digests_[path] = cached{size, mtime_ns, d};
    return d;
}

utility::error StorageLogs::GetLogsList(const std::string& node, std::vector<common::LogFile>& out) {
    out.clear();
    const auto none = [&out] { out = {common::LogFile{".", "0", ""}}; };
    if (auto e = make_node_folder(node)) {
        none();
        return e;
    }
    const std::string folder = node_folder(node);
    std::vector<std::string> names;
    if (auto e = sorted_names(folder, names)) {
        none();
        return e;
    }
    for (const auto& n : names) {
        const std::string path = folder + "/" + n;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) {
            const auto e = utility::os_error("lstat", path, errno);
            none();
            return e;
        }
        common::LogFile f{n, std::to_string(st.st_size), ""};
        if (S_ISREG(st.st_mode))
            f.Digest = digest(path, st.st_size, std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
        out.push_back(std::move(f));
    }
    if (out.empty()) none();
    return {};
}

utility::error StorageLogs::begin_upload(const std::string& node, std::unique_ptr<upload_file>& out) {
    if (auto e = make_node_folder(node)) return e;
    auto f = std::make_unique<upload_file>();
    const std::string folder = node_folder(node);
    f->fd_ = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
    if (f->fd_ < 0) {
        // No unnamed files here: a private name in the logs folder, beside the node folders.
        std::string name = folder_ + "/.upload-XXXXXX";
        f->fd_ = ::mkostemp(name.data(), O_CLOEXEC);
        if (f->fd_ < 0) return utility::os_error("open", name, errno);
        ::fchmod(f->fd_, 0644);
        f->named_ = name;
    }
    out = std::move(f);
    return {};
}

utility::error StorageLogs::SaveUploadedLog(const std::string& node, const std::string& name, upload_file& content) {
    if (name.empty() || name == "." || name == "..")
        return utility::error("the file name '" + name + "' is invalid");
    if (auto e = make_node_folder(node)) return e;
    const std::string folder = node_folder(node);
    const std::string tmp = folder + "/" + name + ".tmp";
    if (lexists(tmp)) {
        std::error_code ec;
        fs::remove_all(tmp, ec);
        if (ec) return utility::error("remove " + tmp + ": " + ec.message());
    }
    if (!content.named_.empty()) {
        if (::rename(content.named_.c_str(), tmp.c_str()) != 0)
            return utility::os_error("rename", content.named_ + " " + tmp, errno);
        content.named_.clear();
    } else if (::linkat(AT_FDCWD, proc_fd_path(content.fd_).c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) != 0 &&
               ::linkat(content.fd_, "", AT_FDCWD, tmp.c_str(), AT_EMPTY_PATH) != 0) {
        return utility::os_error("link", tmp, errno);
    }
    return deployItem(tmp, folder + "/" + name);
}

}  // namespace cluster::server
