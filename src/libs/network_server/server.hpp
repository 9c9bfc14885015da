#pragma once
#include <memory>
#include <string>
#include <vector>

#include "include.core/records/network_config.hpp"
#include "include.core/records/services.hpp"

namespace network {

// The network server: one I/O context run by a pool of threads, and one listener per configured
// endpoint. Releasing it stops the context, joins the threads and closes the listeners.
class server {
public:
    virtual ~server() = default;
    // Where the started listeners accept connections, in the order of the configuration.
    virtual std::vector<std::string> listening() { return {}; }
};

struct server_factory {
    static std::shared_ptr<server> instance(const server_config& config, const services& bundle);
};

}  // namespace network
