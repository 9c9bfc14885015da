#pragma once
// Counter updates of the listeners and the browser-side connections.
#include <cstdint>
#include <exception>

#include "libs/perf/counters.hpp"

namespace network::counting {

inline void accepted_plain(bool ok) { perf::sessions::accepted_plain(ok); }
inline void accepted_secure(bool ok) { perf::sessions::accepted_secure(ok); }
inline void creation_posted(const std::exception&) { perf::sessions::creation_posted(); }
inline void client_bytes_read(std::uint64_t n) { perf::client::bytes_read(n); }
inline void client_bytes_written(std::uint64_t n) { perf::client::bytes_written(n); }
inline void client_bytes_written_throttled(std::uint64_t n) { perf::client::bytes_written_throttled(n); }
inline void client_write_delayed(std::uint64_t milliseconds) { perf::client::write_delayed(milliseconds); }

}  // namespace network::counting
