#pragma once
// The node's log cycle: the files of var/log the master lacks or holds otherwise are uploaded whole,
// then a fresh excerpt of the end of today's access log.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/files/error.hpp"
#include "services/ostrany/cluster/client/config.hpp"
#include "services/ostrany/cluster/common/log_file.hpp"

namespace cluster::client {

// Digests of local logs, kept from one cycle to the next and computed again only when a file's size
// or modification time changed.
class DigestCache {
public:
    // The MD5 of the file (upper-case hex), empty when it can't be read.
    std::string Digest(const std::string& path);

private:
    struct entry {
        std::int64_t size;
        std::int64_t mtime_ns;
        std::string digest;
    };
    std::map<std::string, entry> entries_;
};

// today's access-log name: the local date as YYYY-MM-DD, then ".access.log".
std::string GetTodayLogName();

// Never uploaded as files: "access.log", "cache.log" and today's access log.
bool excluded_from_upload(const std::string& name, const std::string& today);

// Whether a local file must go to the master: the master lacks its name, holds another size, or
// both sides give a digest and the digests differ. The local digest is asked for (through
// local_digest) only when the sizes match and the master gave one.
template <class F>
bool needs_upload(const common::LogFile& local, const std::vector<common::LogFile>& remote, F&& local_digest) {
    for (const auto& r : remote) {
        if (r.Name != local.Name) continue;
        if (r.Checksum != local.Checksum) return true;
        if (r.Digest.empty()) return false;
        const std::string mine = local_digest();
        return mine.empty() || mine != r.Digest;
    }
    return true;
}

utility::error ReadLocalFiles(const Config& c, std::vector<common::LogFile>& out);
utility::error ReadRemoteFiles(const Config& c, std::vector<common::LogFile>& out);
utility::error UploadLogToServer(const std::string& name, const std::string& checksum, const Config& c);
utility::error UploadAccessLogs(const Config& c, DigestCache& digests);
utility::error UploadRealTimeLog(const Config& c);

class LogsSyncer {
public:
    LogsSyncer(Config c, DigestCache& digests) : config_(std::move(c)), digests_(digests) {}
    // Failures end as warnings.
    void Run();

private:
    Config config_;
    DigestCache& digests_;
};

class Uploader {
public:
    explicit Uploader(Config c) : config_(std::move(c)) {}
    // POSTs the file as the part "file" of a multipart form, read while the request is sent; only
    // a 200 answer is success.
    utility::error Upload(const std::string& url, const std::string& path);

private:
    Config config_;
};

class RealTimeGenerator {
public:
    static constexpr std::int64_t window = 1200000;

    explicit RealTimeGenerator(Config c) : config_(std::move(c)) {}
    utility::error Generate(const std::string& log_path, const std::string& excerpt_path);
    // The last whole lines of the file, read with one positioned read of at most `window` bytes.
    utility::error read_from(const std::string& path, std::string& out);
    utility::error write_to(const std::string& path, const std::string& bytes);

private:
    Config config_;
};

// The excerpt of a window that starts at `offset` of its file: a partial first line is dropped
// when the window starts past the beginning; what follows the last line feed, and that line feed,
// are dropped. An error when the window holds no line feed.
utility::error cut_excerpt(std::string_view window, std::int64_t offset, std::string& out);

}  // namespace cluster::client
