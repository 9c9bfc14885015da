#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace platform::event_log {

enum class event_type : std::uint16_t { error = 1, warning = 2, information = 4 };

// The system log's socket: OSTRANY_SYSLOG_SOCKET when set (tests point it at a socket of their own),
// else /dev/log.
std::string default_socket_path();

// An event source: on Linux a syslog identity (facility daemon), written as RFC 3164 datagrams to the
// system log's socket.
class source {
public:
    explicit source(std::string name, std::string socket_path = default_socket_path());
    source(const source&) = delete;
    source& operator=(const source&) = delete;

    // Writes one entry; the event id leads the message so entries stay searchable by id. Returns
    // false when the system log could not take it (no log running is not an error of the caller).
    bool report(event_type type, std::uint16_t category, std::uint32_t event_id,
                const std::vector<std::string>& strings);

private:
    std::string name_;
    std::string socket_path_;
};

}  // namespace platform::event_log
