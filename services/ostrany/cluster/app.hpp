#pragma once
// The cluster program's application object: one role, chosen by etc/cluster.json.
#include <memory>
#include <mutex>
#include <string>

#include "platform/files/error.hpp"
#include "services/build/build.hpp"
#include "services/ostrany/cluster/client/client.hpp"
#include "services/ostrany/cluster/server/server.hpp"

namespace cluster {

class App {
public:
    // Nothing is read again: a changed configuration takes effect at the next start.
    void Reload();
    // Stops the node's client, then the master's server; their threads have ended when it returns.
    void Stop();

private:
    friend utility::error NewApp(const build::Build& b, const std::string& hint, std::unique_ptr<App>& out);
    std::mutex mutex_;
    build::Build build_;
    std::unique_ptr<client::Client> client_;
    std::unique_ptr<server::Server> server_;
};

// With both roles enabled the process is a node; with neither it only waits for a stop.
utility::error NewApp(const build::Build& b, const std::string& hint, std::unique_ptr<App>& out);

}  // namespace cluster
