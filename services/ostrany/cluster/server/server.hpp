#pragma once
// The master: serves configuration archives to the nodes and stores the logs they upload.
#include <memory>

#include "services/ostrany/cluster/server/config.hpp"
#include "services/utility/error.hpp"

namespace cluster::server {

// Provisional: loads the authority of the HTTPS modes and logs its construction and stop; no
// listener is opened yet.
class Server {
public:
    explicit Server(Config c) : config_(std::move(c)) {}
    void Stop();

private:
    friend utility::error NewServer(const Config& c, std::unique_ptr<Server>& out);
    Config config_;
    std::unique_ptr<common::ServerCertificate> certificates_;
};

utility::error NewServer(const Config& c, std::unique_ptr<Server>& out);

}  // namespace cluster::server
