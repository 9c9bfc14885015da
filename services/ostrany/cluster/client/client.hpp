#pragma once
// The node: pulls the master's configuration and uploads its logs.
#include <memory>

#include "services/ostrany/cluster/client/config.hpp"

namespace cluster::client {

// Provisional: holds the node's settings only; the sync thread and its cycles are not built yet.
class Client {
public:
    explicit Client(Config c) : config_(std::move(c)) {}
    void Stop();

private:
    Config config_;
};

// Does not fail.
std::unique_ptr<Client> NewClient(const Config& c);

}  // namespace cluster::client
