#include "services/ostrany/cluster/client/client.hpp"

#include "services/ostrany/cluster/common/log.hpp"

namespace cluster::client {

using common::level;
using common::module_client;

void Config::Dump() const {
    common::log(level::info, module_client, ">>Cluster client configuration");
    common::log(level::info, module_client, "Enabled = {}", Enabled);
    common::log(level::info, module_client, "SyncInterval = {}", SyncInterval);
    common::log(level::info, module_client, "SyncLogs = {}", SyncLogs);
    common::log(level::info, module_client, "LogSyncInterval = {}", LogSyncInterval);
    common::log(level::info, module_client, "ServerAddress = {}", ServerAddress);
    common::log(level::info, module_client, "ServerPort = {}", ServerPort);
    common::log(level::info, module_client, "Version = {}", Version);
    common::log(level::info, module_client, "SyncMode = {}", SyncMode);
}

// Provisional: logs its construction; no thread is started.
std::unique_ptr<Client> NewClient(const Config& c) {
    common::log(level::info, module_client, "Constructing cluster client for {}:{}...", c.ServerAddress,
                c.ServerPort);
    return std::make_unique<Client>(c);
}

void Client::Stop() {
    common::log(level::info, module_client, "Stopping client...");
    common::log(level::info, module_client, "Client successfully stopped.");
}

}  // namespace cluster::client
