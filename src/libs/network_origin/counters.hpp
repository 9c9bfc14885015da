#pragma once
// What the origin connections count. The process's counter sets install a sink once at start; with
// none installed nothing is counted.
#include <cstdint>

namespace network::origin {

class counter_sink {
public:
    virtual ~counter_sink() = default;
    virtual void plain_connection_opened() = 0;
    virtual void plain_connection_closed() = 0;
    virtual void secure_connection_opened() = 0;
    virtual void secure_connection_closed() = 0;
    virtual void bytes_read(std::uint64_t n) = 0;
    virtual void bytes_written(std::uint64_t n) = 0;
};

// The sink must outlive every origin connection; nullptr stops counting.
void install_counter_sink(counter_sink* sink) noexcept;

namespace count {
void plain_connection_opened() noexcept;
void plain_connection_closed() noexcept;
void secure_connection_opened() noexcept;
void secure_connection_closed() noexcept;
void bytes_read(std::uint64_t n) noexcept;
void bytes_written(std::uint64_t n) noexcept;
}  // namespace count

}  // namespace network::origin
