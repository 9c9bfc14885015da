#pragma once
// The master's settings, the "Server" object of etc/cluster.json.
#include <cstdint>
#include <string>

#include "services/install/folders.hpp"
#include "services/ostrany/cluster/common/certs.hpp"

namespace cluster::server {

struct Config {
    bool Enabled = false;
    std::string ListenAddr;  // empty: every address of the machine
    std::int64_t ListenPort = 0;
    install::Folders Folders;
    common::SyncMode SyncMode = 0;

    template <class V>
    void visit(V& v) {
        v("enabled", Enabled);
        v("listen_address", ListenAddr);
        v("listen_port", ListenPort);
    }

    void Dump() const;
};

}  // namespace cluster::server
