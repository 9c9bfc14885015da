#include "services/ostrany/cluster/client/conf_sync.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "include.core/utility/text/text.hpp"
#include "platform/files/files.hpp"
#include "services/ostrany/cluster/client/deployer.hpp"
#include "services/ostrany/cluster/client/http_client.hpp"
#include "services/ostrany/cluster/client/say.hpp"
#include "services/utility/json_record.hpp"
#include "services/utility/unzip.hpp"

namespace cluster::client {

using common::level;

namespace {

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return std::string(s);
}

std::string last_element(const std::string& name) {
    const auto at = name.find_last_of("\\/");
    return at == std::string::npos ? name : name.substr(at + 1);
}

// The stamp as local date and time: "2026-01-01 10:00:00 +0100 CET".
std::string local_time_text(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (!::localtime_r(&t, &tm)) return std::to_string(seconds);
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z %Z", &tm);
    return std::string(buf, n);
}

// A private file in the folder for a download whose name is known only with the answer.
struct temp_file {
    std::string path;
    int fd = -1;
    ~temp_file() {
        if (fd >= 0) ::close(fd);
        if (!path.empty()) ::unlink(path.c_str());
    }
};

}  // namespace

std::string download_folder(const Config& c) { return c.Folders.DataDir + "/var/temp/cluster_client"; }
std::string unpack_folder(const Config& c) { return c.Folders.DataDir + "/var/temp/cluster_client_unpacked"; }
std::string restart_marker(const Config& c) { return c.Folders.DataDir + "/var/temp/cluster_restart.pending"; }

namespace {

void remove_restart_marker(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        say(level::error, "Cannot remove the restart marker '{}', error: {}", path, utility::errno_text(errno));
}

}  // namespace

void RestartIfInterrupted(const Config& c) {
    const std::string marker = restart_marker(c);
    struct stat st;
    if (::lstat(marker.c_str(), &st) != 0) return;
    say(level::warning, "The last configuration deploy was not followed by a restart of the services, restarting "
        "them now...");
    if (auto e = Restarter(c).Restart()) {
        // The marker stays: the next start tries again.
        say(level::error, "Failed to restart services after an interrupted configuration sync, error: {}", e.text());
        return;
    }
    remove_restart_marker(marker);
    say(level::info, "Successfully restarted services after an interrupted configuration sync");
}

bool content_disposition_filename(const std::string& value, std::string& filename) {
    filename.clear();
    std::string_view rest(value);
    const auto semi = rest.find(';');
    if (trim(rest.substr(0, semi)).empty()) return false;  // no disposition type
    if (semi == std::string_view::npos) return true;
    rest.remove_prefix(semi + 1);
    while (!rest.empty()) {
        const auto eq = rest.find('=');
        if (eq == std::string_view::npos) return trim(rest).empty();
        const std::string key = trim(rest.substr(0, eq));
        rest.remove_prefix(eq + 1);
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
        std::string v;
        if (!rest.empty() && rest.front() == '"') {
            std::size_t i = 1;
            bool closed = false;
            for (; i < rest.size(); ++i) {
                if (rest[i] == '\\' && i + 1 < rest.size()) {
                    v += rest[++i];
                } else if (rest[i] == '"') {
                    closed = true;
                    break;
                } else {
                    v += rest[i];
                }
            }
            if (!closed) return false;
            rest.remove_prefix(i + 1);
            const auto next = rest.find(';');
            if (!trim(rest.substr(0, next)).empty()) return false;
            rest.remove_prefix(next == std::string_view::npos ? rest.size() : next + 1);
        } else {
            const auto next = rest.find(';');
            v = trim(rest.substr(0, next));
            rest.remove_prefix(next == std::string_view::npos ? rest.size() : next + 1);
        }
        if (key.empty()) return false;
        if (utility::text::iequals(key, "filename")) filename = v;
    }
    return true;
}

utility::error Downloader::Download(const std::string& folder, std::string& path) {
    path.clear();
    const std::string url = base_url(config_) + "/config/zip/";
    const auto fail = [](utility::error e) {
        say(level::error, "Cannot retrieve config archive, error {}", e.text());
        return e;
    };
    temp_file body;
    body.path = folder + "/.download-XXXXXX";
    body.fd = ::mkostemp(body.path.data(), O_CLOEXEC);
    if (body.fd < 0) {
        const auto e = utility::os_error("open", body.path, errno);
        body.path.clear();
        return fail(e);
    }
    utility::http::request r;
    r.url = url;
    r.limits = transfer_limits();
    utility::http::response answer;
    HttpClient client(config_);
    const auto transfer = client.Download(r, body.fd, answer);
    if (transfer && answer.status == 0) return fail(transfer);
    // The master answers 404 when it has no archive: nothing of a failure answer is kept.
    if (answer.status != 200) {
        return fail(utility::error("HTTP response code invalid (" + std::to_string(answer.status) +
                                   " instead of 200)"));
    }
    std::string name;
    const std::string disposition = answer.header("Content-Disposition");
    if (disposition.empty() || !content_disposition_filename(disposition, name)) {
        const utility::error e(disposition.empty() ? "mime: no media type" : "mime: invalid media parameter");
        say(level::error, "Cannot find the Content-Disposition header in the response, error {}", e.text());
        return e;
    }
    name = last_element(trim(name));
    if (name.empty() || name == "." || name == "..") {
        return fail(utility::error("the file name '" + name + "' is invalid"));
    }
    const std::string target = folder + "/" + name;
    utility::error result = transfer;
    if (!result && ::fchmod(body.fd, 0644) != 0) result = utility::os_error("chmod", body.path, errno);
    if (!result) {
        const int fd = body.fd;
        body.fd = -1;
        if (::close(fd) != 0) result = utility::os_error("close", body.path, errno);
    }
    if (!result && ::rename(body.path.c_str(), target.c_str()) != 0)
        result = utility::os_error("rename", body.path + " " + target, errno);
    if (!result) body.path.clear();
    say(level::debug, "Downloaded to {}, result/error is {}", target, result ? result.text() : "<nil>");
    path = target;
    return result;
}

utility::error Unpacker::Unpack(const std::string& archive, const std::string& folder) {
    say(level::debug, "Unpacking config archive from '{}' into folder '{}' ...", archive, folder);
    utility::unzip_options o;
    o.make_parents = true;
    if (auto e = utility::Unzip(archive, folder, o)) return e;
    say(level::debug, "Unpacked successfully into folder '{}' ...", folder);
    return {};
}

utility::error NewConfigInfo(const std::string& path, ConfigInfo& out) {
    out = ConfigInfo{};
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return utility::error("read " + path + ": not a regular file");
    return utility::Deserialize(path, out);
}

Refresher::result Refresher::Check(const std::string& unpacked) {
    const std::string ours_path = config_.Folders.DataDir + "/etc/config.json";
    const std::string theirs_path = unpacked + "/config.json";
    ConfigInfo ours, theirs;
    const auto theirs_error = NewConfigInfo(theirs_path, theirs);
    if (theirs_error) {
        // Without a stamp the archive would be deployed at every cycle, and restart the proxy each time.
        say(level::error, "Cannot check the freshness of their configuration from file '{}', refusing to sync. "
            "Error: {}", theirs_path, theirs_error.text());
        return unreadable;
    }
    if (const auto e = NewConfigInfo(ours_path, ours)) {
        say(level::warning, "Cannot check the freshness of our configuration from file '{}', assuming we need to "
            "sync. Error: {}", ours_path, e.text());
        return newer;
    }
    say(level::debug, "Our configuration was generated at {}, version {}", local_time_text(ours.Timestamp),
        ours.Version);
    say(level::debug, "Their configuration was generated at {}, version {}", local_time_text(theirs.Timestamp),
        theirs.Version);
    if (ours.Timestamp == theirs.Timestamp) {
        say(level::debug, "Their configuration is the same, no need to sync (our timestamp {} == {} their timestamp)",
            ours.Timestamp, theirs.Timestamp);
        return same;
    }
    if (ours.Timestamp > theirs.Timestamp) {
        say(level::debug, "Their configuration is older, no need to sync (our timestamp {} > {} their timestamp)",
            ours.Timestamp, theirs.Timestamp);
        return older;
    }
    say(level::debug, "Their configuration is newer, need to sync (our timestamp {} < {} their timestamp)",
        ours.Timestamp, theirs.Timestamp);
    return newer;
}

utility::error ConfSyncer::Run() {
    say(level::info, "ConfSyncer is running periodic cluster configuration sync routine...");
    const std::string downloads = download_folder(config_);
    const std::string unpacked = unpack_folder(config_);
    const auto e1 = utility::recreate_folder(downloads);
    const auto e2 = utility::recreate_folder(unpacked);
    if (e1 || e2) {
        say(level::error, "Sync failed. Cannot remove temporary folders");
        say(level::error, "{} => {}", downloads, e1 ? e1.text() : "<nil>");
        say(level::error, "{} => {}", unpacked, e2 ? e2.text() : "<nil>");
        return utility::error("Cannot remove temporary folders");
    }

    std::string archive;
    if (auto e = Downloader(config_).Download(downloads, archive)) return e;

    if (auto e = Unpacker().Unpack(archive, unpacked)) {
        // Nothing of a refused archive stays on the disk until the next cycle; it is gone by the
        // time the failure is told.
        (void)utility::recreate_folder(unpacked);
        (void)utility::recreate_folder(downloads);
        say(level::error, "Failed to unpacked downloaded configuration archive '{}' into '{}', error: {}", archive,
            unpacked, e.text());
        return e;
    }

    switch (Refresher(config_).Check(unpacked)) {
        case Refresher::unreadable:
            return utility::error("the configuration archive holds no readable config.json");
        case Refresher::older:
            say(level::warning, "Downloaded older configuration than we have now, no need to sync.");
            return {};
        case Refresher::same:
            say(level::info, "Downloaded the same configuration as we have now, no need to sync.");
            return {};
        case Refresher::newer:
            say(level::info, "Downloaded configuration is newer that what we have now, sync needed");
            break;
    }

    if (auto e = Verifier(config_).Verify(unpacked)) {
        say(level::error, "Failed to verify unpacked configuration at '{}', error: {}", unpacked, e.text());
        return e;
    }
    say(level::debug, "Successfully verified unpacked configuration at '{}'", unpacked);

    const std::string etc = config_.Folders.DataDir + "/etc";
    const std::string marker = restart_marker(config_);
    // In place on the disk before etc changes: a node killed between the deploy and the proxy's restart
    // finds it when it starts again and restarts the proxy then.
    if (auto e = utility::write_file_atomic(marker, "")) {
        say(level::error, "Failed to deploy the synced configuration at '{}', error: {}", unpacked, e.text());
        return e;
    }
    if (auto e = Deployer().Deploy(unpacked, etc)) {
        say(level::error, "Failed to deploy the synced configuration at '{}', error: {}", unpacked, e.text());
        // The deploy rolled back what it moved: nothing waits for a restart.
        remove_restart_marker(marker);
        return e;
    }
    say(level::info, "Successfully deployed configuration from '{}' into '{}'", unpacked, etc);

    if (auto e = Restarter(config_).Restart()) {
        say(level::error, "Failed to restart services after configuration sync, error: {}", e.text());
        return e;
    }
    remove_restart_marker(marker);
    say(level::info, "Successfully restarted services after configuration sync");
    return {};
}

}  // namespace cluster::client
