#pragma once
// The calling side of local RPC: one Unix-domain stream connection to an interface's endpoint, on which
// calls follow one another. Calls never raise for transport faults: they answer a status (codec.hpp).
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/rpc/codec.hpp"

namespace platform::rpc {

using deadline = std::chrono::steady_clock::time_point;

class connection {
public:
    // Connects to the endpoint of `id` in `folder` and checks who serves it: root, this process's own
    // user or the owner of the folder, anyone else is refused (access_denied) before a byte is sent.
    // Answers the status; `out` is set only on success.
    static std::uint32_t open(const std::string& folder, const interface_id& id, deadline until,
                              std::unique_ptr<connection>& out);

    ~connection();
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    // One call: the body is the concatenation of `body` (sent without copying the parts). Answers the
    // server's status, with its [out] arguments in `reply` when that is 0, or the caller's own status
    // for a fault of the transport: after such a fault the connection is of no further use. A reply
    // body longer than max_reply is a bad reply.
    std::uint32_t call(const interface_id& id, std::uint32_t opnum, std::span<const std::string_view> body,
                       std::string& reply, deadline until, std::size_t max_reply);

    // False once the server has closed the connection (or sent something nobody asked for) while it
    // was idle: such a connection would fail the next call.
    bool idle_usable() const;

private:
    explicit connection(int fd) : fd_(fd) {}
    std::uint32_t send_all(std::span<const std::string_view> parts, deadline until);
    std::uint32_t receive(char* data, std::size_t size, deadline until);

    int fd_ = -1;
    bool broken_ = false;
};

}  // namespace platform::rpc
