#pragma once
#include <array>
#include <memory>

#include "libs/network_origin/connector.hpp"

namespace network::origin {

// A plain origin connection: plain HTTP requests and opaque tunnels. Shares the session's socket.
class plain_conn final : public pconn, public std::enable_shared_from_this<plain_conn> {
public:
    explicit plain_conn(socket_ptr socket);
    ~plain_conn() override;
    plain_conn(const plain_conn&) = delete;
    plain_conn& operator=(const plain_conn&) = delete;

    std::pair<std::uint64_t, std::uint64_t> counters() const override;
    void reset_counters() override;
    void async_write(const std::string& data, io_handler handler) override;
    void async_read(io_handler handler) override;
    void take_read(std::string& out, std::size_t n) override;
    void shutdown() override;
    void cancel() override;
    bool bytes_waiting() const override;
    void close() override;

private:
    socket_ptr socket_;
    std::array<char, 8192> buffer_{};
    std::uint64_t bytes_read_ = 0;
    std::uint64_t bytes_written_ = 0;
    bool shut_down_ = false;
};

namespace detail {
// Runs a caller's completion handler; its standard exceptions end here.
template <typename Handler, typename... Args>
void run_handler(const Handler& handler, Args&&... args) noexcept {
    try {
        handler(std::forward<Args>(args)...);
    } catch (const std::exception&) {
    }
}
// Appends the first `n` bytes of `buffer` to `out` and zeroes them; shared by both connection kinds.
void take_from(std::array<char, 8192>& buffer, std::string& out, std::size_t n, const char* source);
}  // namespace detail

}  // namespace network::origin
