#pragma once
// The node's settings, the "Client" object of etc/cluster.json.
#include <cstdint>
#include <string>

#include "services/install/folders.hpp"
#include "services/ostrany/cluster/common/certs.hpp"

namespace cluster::client {

struct Config {
    bool Enabled = false;
    std::int64_t SyncInterval = 0;     // seconds
    bool SyncLogs = false;
    std::int64_t LogSyncInterval = 0;  // seconds
    std::string ServerAddress;
    std::int64_t ServerPort = 0;
    install::Folders Folders;
    std::string Version;               // only logged
    common::SyncMode SyncMode = 0;

    // The keys of the file; the folders and the mode come from elsewhere.
    template <class V>
    void visit(V& v) {
        v("enabled", Enabled);
        v("sync_interval", SyncInterval);
        v("sync_logs", SyncLogs);
        v("log_sync_interval", LogSyncInterval);
        v("server_address", ServerAddress);
        v("server_port", ServerPort);
        v("Version", Version);
    }

    void Dump() const;
};

}  // namespace cluster::client
