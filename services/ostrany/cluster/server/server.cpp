#include "services/ostrany/cluster/server/server.hpp"

#include "services/ostrany/cluster/common/log.hpp"

namespace cluster::server {

using common::level;
using common::module_server;

void Config::Dump() const {
    common::log(level::info, module_server, ">>Cluster server configuration");
    common::log(level::info, module_server, "Enabled = {}", Enabled);
    common::log(level::info, module_server, "ListenAddr = {}", ListenAddr);
    common::log(level::info, module_server, "ListenPort = {}", ListenPort);
    common::log(level::info, module_server, "SyncMode = {}", SyncMode);
}

utility::error NewServer(const Config& c, std::unique_ptr<Server>& out) {
    common::log(level::info, module_server, "Constructing cluster sync server on {}:{}...", c.ListenAddr,
                c.ListenPort);
    auto s = std::make_unique<Server>(c);
    if (c.SyncMode != 0) {
        const std::string myca = c.Folders.DataDir + "/etc/myca.pem";
        std::shared_ptr<const common::RootCa> ca;
        if (auto e = common::NewRootCa(myca, ca)) return e;
        s->certificates_ = std::make_unique<common::ServerCertificate>(ca);
        if (c.SyncMode == 3) {
            common::CaPool pool;
            if (auto e = common::CreateCaPool(myca, pool)) return e;
        }
    }
    out = std::move(s);
    return {};
}

void Server::Stop() {
    common::log(level::info, module_server, "Stopping cluster sync server...");
    common::log(level::info, module_server, "Cluster sync server stopped successfully.");
}

}  // namespace cluster::server
