#include "platform/rpc/client.hpp"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform::rpc {

namespace {

int remaining_ms(deadline until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    // Rounded up, so a wait never ends just before the deadline and spins.
    return static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
}

// Waits until fd is ready for `events`; false when the deadline passed first.
bool wait_for(int fd, short events, deadline until) {
    for (;;) {
        const int ms = remaining_ms(until);
        if (ms == 0) return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, ms);
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return true;  // the following call reports the fault
    }
}

}  // namespace

std::uint32_t connection::open(const std::string& folder, const interface_id& id, deadline until,
                               std::unique_ptr<connection>& out) {
    const auto path = endpoint_path(folder, id);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) return status::server_unavailable;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return status::server_unavailable;
    std::unique_ptr<connection> c(new connection(fd));

    // A Unix-domain connect waits (for room in the server's backlog) only as long as the send time-out.
    const int ms = remaining_ms(until);
    if (ms == 0) return status::timed_out;
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int rc;
    do rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        switch (errno) {
            case EACCES:
            case EPERM: return status::access_denied;
            case EAGAIN:
            case EINPROGRESS:
            case ETIMEDOUT: return status::timed_out;
            default: return status::server_unavailable;
        }
    }

    // The credentials are those of the process that listens: only a service account may answer.
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return status::access_denied;
    struct stat folder_stat{};
    const bool folder_known = ::stat(folder.c_str(), &folder_stat) == 0;
    if (!(peer.uid == 0 || peer.uid == ::geteuid() || (folder_known && peer.uid == folder_stat.st_uid)))
        return status::access_denied;

    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return status::server_unavailable;
    out = std::move(c);
    return status::ok;
}

connection::~connection() {
    if (fd_ >= 0) ::close(fd_);
}

bool connection::idle_usable() const {
    if (broken_) return false;
    pollfd p{fd_, POLLIN, 0};
    const int n = ::poll(&p, 1, 0);
    return n == 0;
}

std::uint32_t connection::send_all(std::span<const std::string_view> parts, deadline until) {
    std::vector<iovec> iov;
    iov.reserve(parts.size());
    for (auto part : parts)
        if (!part.empty()) iov.push_back({const_cast<char*>(part.data()), part.size()});
    std::size_t first = 0;
    while (first < iov.size()) {
        msghdr msg{};
        msg.msg_iov = iov.data() + first;
        msg.msg_iovlen = std::min<std::size_t>(iov.size() - first, IOV_MAX);
        const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!wait_for(fd_, POLLOUT, until)) return status::timed_out;
                continue;
            }
            return status::call_failed;
        }
        auto sent = static_cast<std::size_t>(n);
        while (first < iov.size() && sent >= iov[first].iov_len) sent -= iov[first++].iov_len;
        if (sent > 0) {
            iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + sent;
            iov[first].iov_len -= sent;
        }
    }
    return status::ok;
}

std::uint32_t connection::receive(char* data, std::size_t size, deadline until) {
    while (size > 0) {
        const ssize_t n = ::recv(fd_, data, size, 0);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) return status::call_failed;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!wait_for(fd_, POLLIN, until)) return status::timed_out;
            continue;
        }
        return status::call_failed;
    }
    return status::ok;
}

std::uint32_t connection::call(const interface_id& id, std::uint32_t opnum, std::span<const std::string_view> body,
                               std::string& reply, deadline until, std::size_t max_reply) {
    reply.clear();
    if (broken_) return status::call_failed;
    std::size_t length = 0;
    for (auto part : body) length += part.size();
    // Larger frames are refused by every server before it reads them: not worth sending.
    if (length > max_frame - request_head_size) return status::bad_arguments;

    const auto head = encode_request_head(id, opnum, static_cast<std::uint32_t>(length));
    std::vector<std::string_view> parts;
    parts.reserve(body.size() + 1);
    parts.push_back(head);
    parts.insert(parts.end(), body.begin(), body.end());
    broken_ = true;  // until the whole reply is in
    if (const auto s = send_all(parts, until); s != status::ok) return s;

    char head_bytes[reply_head_size];
    if (const auto s = receive(head_bytes, sizeof head_bytes, until); s != status::ok) return s;
    reply_head rh;
    if (decode_reply_head(std::string_view(head_bytes, sizeof head_bytes), rh, max_reply) != frame_error::none)
        return status::call_failed;
    reply.resize(rh.body_length);
    if (const auto s = receive(reply.data(), reply.size(), until); s != status::ok) {
        reply.clear();
        return s;
    }
    broken_ = false;
    return rh.status;
}

}  // namespace platform::rpc
