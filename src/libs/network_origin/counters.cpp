#include "libs/network_origin/counters.hpp"

#include <atomic>

namespace network::origin {
namespace {
std::atomic<counter_sink*> g_sink{nullptr};

template <typename F>
void with_sink(F f) noexcept {
    if (counter_sink* s = g_sink.load(std::memory_order_acquire)) {
        try {
            f(*s);
        } catch (...) {
            // Counting never disturbs a connection.
        }
    }
}
}  // namespace

void install_counter_sink(counter_sink* sink) noexcept { g_sink.store(sink, std::memory_order_release); }

namespace count {
void plain_connection_opened() noexcept { with_sink([](counter_sink& s) { s.plain_connection_opened(); }); }
void plain_connection_closed() noexcept { with_sink([](counter_sink& s) { s.plain_connection_closed(); }); }
void secure_connection_opened() noexcept { with_sink([](counter_sink& s) { s.secure_connection_opened(); }); }
void secure_connection_closed() noexcept { with_sink([](counter_sink& s) { s.secure_connection_closed(); }); }
void bytes_read(std::uint64_t n) noexcept { with_sink([n](counter_sink& s) { s.bytes_read(n); }); }
void bytes_written(std::uint64_t n) noexcept { with_sink([n](counter_sink& s) { s.bytes_written(n); }); }
}  // namespace count

}  // namespace network::origin
