#pragma once
// The per-listener service bundle: the shared services plus what belongs to one listener.
#include <memory>

#include "include.core/records/network_config.hpp"
#include "include.core/records/services.hpp"

namespace crypto { class ica; }
namespace network::origin { class connector; }

namespace network {

struct services1 : services {
    std::shared_ptr<crypto::ica> ca;                       // the listener's certification authority
    std::shared_ptr<network::origin::connector> connector; // the origin connector of the listener's origin settings
    listener_config settings;                              // full copy of the listener's settings
    // The same settings made once by the factory and shared read-only by the listener's sessions;
    // empty in a bundle put together by hand, whose sessions then copy `settings`.
    std::shared_ptr<const listener_config> shared_settings;
};

struct services1_factory {
    // Copies the shared bundle and the settings; refuses an origin verify text other than
    // "certmgr", "winstore" and "ccadb".
    static services1 construct(const listener_config& settings, const services& bundle);
};

// "certmgr" 4, "winstore" 3, "ccadb" 1 (exact spelling); anything else throws
// std::runtime_error "unknown or invalid origin verify mode: <text>".
int origin_verify_mode(const std::string& verify);

}  // namespace network
