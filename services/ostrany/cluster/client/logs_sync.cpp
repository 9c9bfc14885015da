#include "services/ostrany/cluster/client/logs_sync.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "platform/files/files.hpp"
#include "services/ostrany/cluster/client/http_client.hpp"
#include "services/ostrany/cluster/client/say.hpp"
#include "services/utility/json_record.hpp"

namespace cluster::client {

using common::level;

namespace {

std::string log_folder(const Config& c) { return c.Folders.DataDir + "/var/log"; }
std::string realtime_folder(const Config& c) { return c.Folders.DataDir + "/var/temp/cluster_realtime"; }

struct fd_closer {
    int fd = -1;
    ~fd_closer() {
        if (fd >= 0) ::close(fd);
    }
};

// The master's list entry as decoded from its JSON.
struct remote_entry {
    std::string Name;
    std::string Checksum;
    std::string Digest;
    template <class V>
    void visit(V& v) {
        v("Name", Name);
        v("Checksum", Checksum);
        v("Digest", Digest);
    }
};

// Opens a log for reading without following a link at its name and without waiting on a FIFO; the
// caller checks that what it got is a regular file.
int open_regular(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd >= 0) ::fcntl(fd, F_SETFL, 0);
    return fd;
}

}  // namespace

std::string DigestCache::Digest(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
    const std::int64_t mtime = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    const auto it = entries_.find(path);
    if (it != entries_.end() && it->second.size == st.st_size && it->second.mtime_ns == mtime) return it->second.digest;
    std::string d;
    if (utility::md5_of_file(path, d)) return "";
    entries_[path] = entry{st.st_size, mtime, d};
    return d;
}

std::string GetTodayLogName() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char buf[32];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return std::string(buf, n) + ".access.log";
}

bool excluded_from_upload(const std::string& name, const std::string& today) {
    return name == "access.log" || name == "cache.log" || name == today;
}

utility::error ReadLocalFiles(const Config& c, std::vector<common::LogFile>& out) {
    out.clear();
    const std::string folder = log_folder(c);
    DIR* d = ::opendir(folder.c_str());
    if (!d) return utility::os_error("open", folder, errno);
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
        struct stat st;
        // Only regular files travel: a link could reach any file this node may read, a FIFO would
        // hold the upload for ever.
        if (::lstat((folder + "/" + n).c_str(), &st) != 0) continue;  // gone since the listing
        if (S_ISDIR(st.st_mode)) continue;
        if (!S_ISREG(st.st_mode)) {
            say(level::debug, "LogsSyncer skips '{}': not a regular file", n);
            continue;
        }
        out.push_back(common::LogFile{n, std::to_string(st.st_size), ""});
    }
    say(level::debug, "LogsSyncer has found the following files in the local folder '{}':", folder);
    for (const auto& f : out) say(level::debug, "file: {}, checksum: {}", f.Name, f.Checksum);
    return {};
}

utility::error ReadRemoteFiles(const Config& c, std::vector<common::LogFile>& out) {
    out.clear();
    const std::string url = base_url(c) + "/logs/list/";
    utility::http::request r;
    r.url = url;
    r.limits = list_limits();
    utility::http::response answer;
    HttpClient client(c);
    if (auto e = client.Do(r, answer)) {
        say(level::error, "Cannot retrieve list of logs from the master server, error {}", e.text());
        return e;
    }
    if (answer.header("Content-Type") != "application/json") {
        say(level::error, "The list of logs from the master server is not a JSON");
        return utility::error("Invalid content type retrieved for a call to list existing logs on the master server");
    }
    std::vector<remote_entry> entries;
    if (auto e = utility::from_json(answer.body, entries)) {
        say(level::error, "Cannot unmarshal list of logs from the master server, error {}", e.text());
        return e;
    }
    for (auto& e : entries) out.push_back(common::LogFile{std::move(e.Name), std::move(e.Checksum), std::move(e.Digest)});
    say(level::debug, "LogsSyncer has found the following files in the remote server '{}':", url);
    for (const auto& f : out) say(level::debug, "file: {}, checksum: {}", f.Name, f.Checksum);
    return {};
}

utility::error UploadLogToServer(const std::string& name, const std::string& checksum, const Config& c) {
    (void)checksum;  // only the file travels; the master finds its size itself
    return Uploader(c).Upload(base_url(c) + "/logs/upload/", log_folder(c) + "/" + name);
}

utility::error UploadAccessLogs(const Config& c, DigestCache& digests) {
    std::vector<common::LogFile> local, remote;
    if (auto e = ReadLocalFiles(c, local)) return e;
    if (auto e = ReadRemoteFiles(c, remote)) return e;
    say(level::debug, "LogsSyncer is comparing {} local files with {} remote files to determine what needs to be "
        "uploaded", local.size(), remote.size());
    std::vector<const common::LogFile*> noted;
    for (const auto& f : local) {
        const std::string path = log_folder(c) + "/" + f.Name;
        if (!needs_upload(f, remote, [&] { return digests.Digest(path); })) {
            say(level::debug, "Local file {}, checksum {} is the same as on master server, skipping it", f.Name,
                f.Checksum);
            continue;
        }
        if (excluded_from_upload(f.Name, GetTodayLogName())) continue;
        say(level::debug, "Local file {}, checksum {} is NOT the same as on master server, will upload it", f.Name,
            f.Checksum);
        noted.push_back(&f);
    }
    if (noted.empty()) {
        say(level::debug, "No files to upload, doing nothing");
        return {};
    }
    say(level::debug, "Found {} local files to upload, uploading...", noted.size());
    for (const auto* f : noted) {
        if (auto e = UploadLogToServer(f->Name, f->Checksum, c)) return e;
    }
    return {};
}

utility::error UploadRealTimeLog(const Config& c) {
    const std::string source = log_folder(c) + "/" + GetTodayLogName();
    const std::string folder = realtime_folder(c);
    if (auto e = utility::recreate_folder(folder)) {
        const std::string text = "Realtime log uploader cannot re-create temporary folder " + folder + ", error " +
                                 e.text();
        say(level::error, "{}", text);
        return utility::error(text);
    }
    const std::string excerpt = folder + "/realtime.log";
    if (auto e = RealTimeGenerator(c).Generate(source, excerpt)) return e;
    return Uploader(c).Upload(base_url(c) + "/realtime/upload/", excerpt);
}

void LogsSyncer::Run() {
    if (!config_.SyncLogs) return;
    say(level::debug, "LogsSyncer is running periodic logs upload routine...");
    if (auto e = UploadAccessLogs(config_, digests_))
        say(level::warning, "LogsSyncer cannot upload packed access logs, error: {}", e.text());
    if (auto e = UploadRealTimeLog(config_))
        say(level::warning, "LogsSyncer cannot upload realtime access log, error: {}", e.text());
}

utility::error Uploader::Upload(const std::string& url, const std::string& path) {
    say(level::debug, "Uploading local file '{}' to URL '{}' using POST request...", path, url);
    fd_closer file{open_regular(path)};
    if (file.fd < 0) return utility::os_error("open", path, errno);
    struct stat st;
    if (::fstat(file.fd, &st) != 0) return utility::os_error("stat", path, errno);
    if (!S_ISREG(st.st_mode)) {
        say(level::error, "Uploader cannot create the form/multipart part for local file '{}', error: {}", path,
            "not a regular file");
        return utility::error("read " + path + ": not a regular file");
    }
    const auto slash = path.find_last_of('/');
    utility::http::request r;
    r.method = "POST";
    r.url = url;
    r.limits = transfer_limits();
    utility::error read_error;
    r.form.push_back(utility::http::form_file{
        "file", slash == std::string::npos ? path : path.substr(slash + 1), [&](char* buffer, std::size_t n) {
            while (true) {
                const ssize_t got = ::read(file.fd, buffer, n);
                if (got >= 0) return static_cast<std::size_t>(got);
                if (errno == EINTR) continue;
                // The request is aborted, so the master stores nothing of a part cut short.
                read_error = utility::os_error("read", path, errno);
                say(level::error, "Uploader cannot copy the local file '{}' into form/multipart, error: {}", path,
                    read_error.text());
                return static_cast<std::size_t>(-1);
            }
        }});
    utility::http::response answer;
    HttpClient client(config_);
    if (auto e = client.Do(r, answer)) return read_error ? read_error : e;
    if (answer.status != 200) {
        return utility::error("HTTP response code invalid (" + std::to_string(answer.status) + " instead of 200)");
    }
    say(level::debug, "File '{}' was uploaded successfully to URL '{}'", path, url);
    return {};
}

utility::error cut_excerpt(std::string_view window, std::int64_t offset, std::string& out) {
    out.clear();
    auto first = window.find('\n');
    if (first == std::string_view::npos) {
        return utility::error("Last " + std::to_string(window.size()) + " bytes of access log does not contain a line");
    }
    // A window that starts inside the file may start inside a line; one at the beginning starts with
    // the day's first whole line, which is kept.
    std::string_view rest = offset > 0 ? window.substr(first + 1) : window;
    const auto last = rest.rfind('\n');
    out.assign(last == std::string_view::npos ? rest : rest.substr(0, last));
    return {};
}

utility::error RealTimeGenerator::read_from(const std::string& path, std::string& out) {
    out.clear();
    fd_closer f{open_regular(path)};
    if (f.fd < 0) return utility::os_error("open", path, errno);
    struct stat st;
    if (::fstat(f.fd, &st) != 0) return utility::os_error("stat", path, errno);
    if (!S_ISREG(st.st_mode)) return utility::error("read " + path + ": not a regular file");
    const std::int64_t length = std::min<std::int64_t>(st.st_size, window);
    const std::int64_t offset = st.st_size - length;
    std::string bytes(static_cast<std::size_t>(length), '\0');
    // One positioned read: the proxy keeps appending, and the window is what the size said then.
    ssize_t got;
    do {
        got = ::pread(f.fd, bytes.data(), bytes.size(), offset);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return utility::os_error("read", path, errno);
    bytes.resize(static_cast<std::size_t>(got));
    return cut_excerpt(bytes, offset, out);
}

utility::error RealTimeGenerator::write_to(const std::string& path, const std::string& bytes) {
    fd_closer f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
    if (f.fd < 0) return utility::os_error("open", path, errno);
    if (auto e = utility::write_all(f.fd, bytes, path)) return e;
    const int fd = f.fd;
    f.fd = -1;
    if (::close(fd) != 0) return utility::os_error("close", path, errno);
    return {};
}

utility::error RealTimeGenerator::Generate(const std::string& log_path, const std::string& excerpt_path) {
    std::string bytes;
    if (auto e = read_from(log_path, bytes)) return e;
    return write_to(excerpt_path, bytes);
}

}  // namespace cluster::client
