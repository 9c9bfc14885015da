#pragma once
// Asks the shared bandwidth throttler how long a write towards a client must wait.
#include <cstdint>
#include <string>

#include "libs/network_client/conn.hpp"

namespace network::client::detail {

// The throttler answers {delay required, delay in milliseconds, reason}; the reason is not kept.
// A throttler without delay answers (limits not built in) never delays.
template <typename Throttler>
write_delay ask_throttler(Throttler& throttler, const std::string& address, std::uint64_t bytes) {
    if constexpr (requires { throttler.delay_for(address, bytes); }) {
        auto result = throttler.delay_for(address, bytes);
        auto& [required, delay, reason] = result;
        (void)reason;
        return {static_cast<bool>(required), static_cast<std::int64_t>(delay)};
    } else {
        (void)throttler;
        (void)address;
        (void)bytes;
        return {};
    }
}

}  // namespace network::client::detail
