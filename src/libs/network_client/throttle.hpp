#pragma once
// Asks the shared bandwidth throttler how long a write towards a client must wait.
#include <cstdint>
#include <string>

#include "libs/network_client/conn.hpp"
#include "libs/network_server/limiter.hpp"

namespace network::client::detail {

// The throttler answers {delay required, delay in milliseconds, reason}; the reason is not kept.
inline write_delay ask_throttler(network::throttler& throttler, const std::string& address, std::uint64_t bytes) {
    const auto result = throttler.delay_for(address, bytes);
    return {result.delay_required, result.delay};
}

}  // namespace network::client::detail
