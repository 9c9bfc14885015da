#pragma once
// Listeners: bind one configured endpoint, keep one accept outstanding and hand every accepted
// connection to a new session on a strand of its own.
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "include.core/records/network_config.hpp"
#include "include.core/records/services.hpp"

namespace network {

class listener {
public:
    virtual ~listener() = default;
    // "<scheme>://<address>:<port>" of the bound endpoint ("http" plain, "https" TLS).
    virtual std::string url() { return {}; }
};

struct listener_factory {
    // Type 0 (explicit_http) gives a plain listener, type 1 (explicit_https) a TLS listener; the
    // listener is bound, listening and has its first accept outstanding when this returns.
    static std::shared_ptr<listener> construct(std::shared_ptr<boost::asio::io_context> ios,
                                               const listener_config& settings, const services& bundle);
    static void check_services(const services& bundle);
};

}  // namespace network
