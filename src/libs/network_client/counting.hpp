#pragma once
// Counter updates of the listeners and the browser-side connections.
// Provisional: no-ops until the performance counter sets exist; each names the counter it feeds.
#include <cstdint>
#include <exception>

namespace network::counting {

inline void accepted_plain(bool /*ok*/) {}           // Sessions: accepted standard connections
inline void accepted_secure(bool /*ok*/) {}          // Sessions: accepted secure connections
inline void creation_posted(const std::exception&) {}  // no counter
inline void client_bytes_read(std::uint64_t) {}
inline void client_bytes_written(std::uint64_t) {}
inline void client_bytes_written_throttled(std::uint64_t) {}
inline void client_write_delayed(std::uint64_t /*milliseconds*/) {}

}  // namespace network::counting
