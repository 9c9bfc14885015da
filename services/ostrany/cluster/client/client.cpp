#include "services/ostrany/cluster/client/client.hpp"

#include "services/ostrany/cluster/client/conf_sync.hpp"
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

std::unique_ptr<Client> NewClient(const Config& c) {
    Config adjusted = c;
    if (adjusted.SyncInterval < 5) {
        common::log(level::warning, module_client,
                    "Sync interval cannot be more frequent than once in 5 seconds, adjusting...");
        adjusted.SyncInterval = 5;
    }
    if (adjusted.LogSyncInterval < 5) {
        common::log(level::warning, module_client,
                    "Log sync interval cannot be more frequent than once in 5 seconds, adjusting...");
        adjusted.LogSyncInterval = 5;
    }
    return std::make_unique<Client>(std::move(adjusted));
}

Client::Client(Config c) : config_(std::move(c)) {
    const auto now = ticker::clock::now();
    conf_ticker_ = std::make_unique<ticker>(now, std::chrono::seconds(config_.SyncInterval));
    log_ticker_ = std::make_unique<ticker>(now, std::chrono::seconds(config_.LogSyncInterval));
    thread_ = std::thread([this] { Run(); });
}

Client::~Client() { Stop(); }

void Client::Run() {
    common::log(level::info, module_client, "Client wait-n-sync routine is running...");
    RestartIfInterrupted(config_);
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait_until(lock, std::min(conf_ticker_->next(), log_ticker_->next()), [&] {
            const auto now = ticker::clock::now();
            return stopping_ || conf_ticker_->ready(now) || log_ticker_->ready(now);
        });
        if (stopping_) break;
        const auto now = ticker::clock::now();
        if (!conf_ticker_->ready(now) && !log_ticker_->ready(now)) continue;
        // The one that fell due first goes first; the other stays pending for the next turn.
        const bool conf = conf_ticker_->ready(now) &&
                          (!log_ticker_->ready(now) || conf_ticker_->next() <= log_ticker_->next());
        (conf ? conf_ticker_ : log_ticker_)->take(now);
        Config copy = config_;
        lock.unlock();
        if (conf) {
            (void)ConfSyncer(std::move(copy)).Run();  // the cycle has logged its failure
        } else {
            LogsSyncer(std::move(copy), digests_).Run();
        }
        lock.lock();
    }
    common::log(level::info, module_client, "Exiting wait-n-sync routine...");
    conf_ticker_.reset();
    log_ticker_.reset();
    common::log(level::info, module_client, "Successfully exited wait-n-sync routine.");
}

void Client::Stop() {
    if (!thread_.joinable()) return;
    common::log(level::info, module_client, "Stopping client...");
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    common::log(level::info, module_client, "Client successfully stopped.");
}

}  // namespace cluster::client
