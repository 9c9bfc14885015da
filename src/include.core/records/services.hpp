#pragma once
// The shared service bundle: what the application object hands to the network server, and what
// every listener and session copies. Copies share the services.
#include <cstddef>
#include <memory>

namespace crypto { class ilibrary; }
namespace auth { class verifier; }
namespace br { class filter; }
namespace history { class collector; }
namespace workers { class pool; }
namespace network {
class responder;
class resolver;
class name_lookups;
class limiter;
class throttler;
}  // namespace network

namespace network {

// Threads of the services pool, for calls that wait on other services (antivirus, safe browsing,
// directory look-ups of policy selection). The antivirus client sizes its call slots from it.
inline constexpr std::size_t service_threads = 32;

struct services {
    virtual ~services() = default;

    std::shared_ptr<crypto::ilibrary> openssl;
    std::shared_ptr<auth::verifier> authenticator;
    std::shared_ptr<br::filter> filter;
    std::shared_ptr<network::responder> responder;
    std::shared_ptr<history::collector> history;
    std::shared_ptr<network::resolver> resolver;
    std::shared_ptr<network::limiter> limiter;
    std::shared_ptr<network::throttler> throttler;
    // Work that must not run on an I/O thread (certificates, and later key derivations and
    // directory queries); its results come back on the session's strand.
    std::shared_ptr<workers::pool> workers;
    // Calls to other services that may wait for seconds (directory look-ups for policy selection),
    // apart from `workers`, so that a dead service cannot starve certificates or digests. Empty: they
    // go to `workers`.
    std::shared_ptr<workers::pool> service_workers;
    // Uncached name look-ups, many at once.
    std::shared_ptr<network::name_lookups> lookups;
};

}  // namespace network
