#pragma once
// The node's configuration cycle and its steps: fetch the master's newest archive, unpack it,
// compare its stamp with ours, have the outside `config` check it, move it into etc and restart
// the proxy.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/files/error.hpp"
#include "services/ostrany/cluster/client/config.hpp"

namespace cluster::client {

// The working folders of a cycle, emptied at its start and after a refused archive, otherwise left
// as they are after it.
std::string download_folder(const Config& c);  // <DataDir>/var/temp/cluster_client
std::string unpack_folder(const Config& c);     // <DataDir>/var/temp/cluster_client_unpacked
// Present from just before a deploy until the proxy's restart after it.
std::string restart_marker(const Config& c);    // <DataDir>/var/temp/cluster_restart.pending

// At the node's start: restarts the proxy when the last deploy was not followed by its restart.
void RestartIfInterrupted(const Config& c);

class ConfSyncer {
public:
    explicit ConfSyncer(Config c) : config_(std::move(c)) {}
    // One cycle; it ends at the first step that fails or finds nothing to do, each logged there.
    utility::error Run();

private:
    Config config_;
};

class Downloader {
public:
    explicit Downloader(Config c) : config_(std::move(c)) {}
    // Stores the archive under the name its Content-Disposition gives; only a 200 answer is stored.
    utility::error Download(const std::string& folder, std::string& path);

private:
    Config config_;
};

// The "filename" parameter of a Content-Disposition value; false when the value can't be read.
[[nodiscard]] bool content_disposition_filename(const std::string& value, std::string& filename);

class Unpacker {
public:
    // The safe unzip: entries stay inside the folder, links and devices are refused, files get 0644
    // or 0755, at most 1 GiB and 10 000 entries; a file entry gets its parent folders made.
    utility::error Unpack(const std::string& archive, const std::string& folder);
};

// The stamp of a configuration, its config.json.
struct ConfigInfo {
    std::int64_t Timestamp = 0;  // seconds since 1970-01-01 00:00 UTC
    std::int64_t Version = 0;    // only logged

    template <class V>
    void visit(V& v) {
        v("timestamp", Timestamp);
        v("version", Version);
    }
};

utility::error NewConfigInfo(const std::string& path, ConfigInfo& out);

class Refresher {
public:
    enum result : int { unreadable = -1, older = 0, same = 1, newer = 2 };

    explicit Refresher(Config c) : config_(std::move(c)) {}
    // Theirs is the unpacked folder's config.json: without a readable one the archive is refused
    // (unreadable). Without a readable stamp of our own a sync is needed.
    result Check(const std::string& unpacked);

private:
    Config config_;
};

}  // namespace cluster::client
