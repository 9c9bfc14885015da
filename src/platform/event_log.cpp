#include "platform/event_log.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform::event_log {

namespace {

constexpr int facility_daemon = 3 << 3;
constexpr int severity_error = 3;
constexpr int severity_warning = 4;
constexpr int severity_info = 6;

// One message to the socket: datagram first (what syslog daemons and journald listen on), a stream
// socket with a NUL terminator as the fall-back some daemons use.
bool send_to(const std::string& path, const std::string& message) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        bool sent = false;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) {
            const std::size_t size = message.size() + (type == SOCK_STREAM ? 1 : 0);  // stream: with the NUL
            sent = ::send(fd, message.c_str(), size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
        }
        const int err = errno;
        ::close(fd);
        if (sent) return true;
        if (err != EPROTOTYPE) return false;
    }
    return false;
}

}  // namespace

std::string default_socket_path() {
    const char* path = std::getenv("OSTRANY_SYSLOG_SOCKET");
    return (path && *path) ? path : "/dev/log";
}

source::source(std::string name, std::string socket_path)
    : name_(std::move(name)), socket_path_(std::move(socket_path)) {}

bool source::report(event_type type, std::uint16_t category, std::uint32_t event_id,
                    const std::vector<std::string>& strings) {
    int severity = severity_info;
    if (type == event_type::error) severity = severity_error;
    else if (type == event_type::warning) severity = severity_warning;
    std::string text;
    for (const auto& s : strings) {
        if (!text.empty()) text += ' ';
        text += s;
    }
    // RFC 3164: <PRI>Mmm dd hh:mm:ss ident[pid]: message (month names in English whatever the locale).
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%s %2d %02d:%02d:%02d", months[local.tm_mon % 12], local.tm_mday,
                  local.tm_hour, local.tm_min, local.tm_sec);
    const std::string message = "<" + std::to_string(facility_daemon | severity) + ">" + stamp + " " + name_ +
                                "[" + std::to_string(::getpid()) + "]: event " + std::to_string(event_id) +
                                " (category " + std::to_string(category) + "): " + text;
    return send_to(socket_path_, message);
}

}  // namespace platform::event_log
