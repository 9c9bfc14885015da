#include "platform/rpc/server.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "platform/limits.hpp"

namespace platform::rpc {

namespace {

using clock = std::chrono::steady_clock;

// How long an extra call thread (above the ready minimum) waits for a connection before it ends.
constexpr auto spare_thread_linger = std::chrono::seconds(60);

// Body buffers kept between calls: how many, and up to which size each.
constexpr std::size_t spare_buffers = 8;
constexpr std::size_t spare_buffer_max = 16u * 1024 * 1024;

int left_ms(clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 1 << 30));
}

// Reads exactly size bytes; false on end of stream, a fault or the deadline.
bool read_exact(int fd, char* data, std::size_t size, clock::time_point until) {
    while (size > 0) {
        const ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        const int ms = left_ms(until);
        if (ms == 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) < 0 && errno != EINTR) return false;
    }
    return true;
}

// Reads and drops size bytes without holding them.
bool skip(int fd, std::size_t size, clock::time_point until) {
    char scratch[16384];
    while (size > 0) {
        const std::size_t part = std::min(size, sizeof scratch);
        if (!read_exact(fd, scratch, part, until)) return false;
        size -= part;
    }
    return true;
}

bool write_all(int fd, std::string_view data, clock::time_point until) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        const int ms = left_ms(until);
        if (ms == 0) return false;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, ms) < 0 && errno != EINTR) return false;
    }
    return true;
}

bool send_status(int fd, std::uint32_t status, std::string_view body, clock::time_point until) {
    return write_all(fd, encode_reply(status, body), until);
}

// Whether a server answers on the socket at path.
bool live(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const bool answered = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return answered;
}

// Makes folder when it is missing: its parents 0755, itself 0750, whatever the umask. An existing
// folder keeps the owner, group and mode it has been given.
int make_folder(const std::string& folder) {
    struct stat st{};
    if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (errno != ENOENT) return errno;
    std::filesystem::path p(folder);
    std::error_code ec;
    if (p.has_parent_path()) {
        std::filesystem::create_directories(p.parent_path(), ec);
        if (ec) return ec.value();
    }
    if (::mkdir(folder.c_str(), 0750) != 0 && errno != EEXIST) return errno;
    if (::chmod(folder.c_str(), 0750) != 0) return errno;
    return 0;
}

bool in_groups_of(uid_t uid, gid_t primary, gid_t wanted) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (::getgrouplist(found->pw_name, primary, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(found->pw_name, primary, groups.data(), &count) < 0) return false;
    }
    groups.resize(static_cast<std::size_t>(count));
    return std::find(groups.begin(), groups.end(), wanted) != groups.end();
}

}  // namespace

namespace {
thread_local const caller* serving = nullptr;

// Set for the dispatcher's run only.
struct serving_scope {
    explicit serving_scope(const caller* c) { serving = c; }
    ~serving_scope() { serving = nullptr; }
};
}  // namespace

const caller* current_caller() { return serving; }

struct server::worker {
    std::thread thread;
    bool done = false;
};

server::server(interface_id id, dispatcher dispatch, server_limits limits)
    : id_(id), dispatch_(std::move(dispatch)), limits_(limits) {}

server::~server() { stop(); }

int server::bind(const std::string& folder) {
    folder_ = folder;
    path_ = endpoint_path(folder, id_);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path_.size() >= sizeof(addr.sun_path)) return ENAMETOOLONG;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);

    if (const int e = make_folder(folder); e != 0) return e;
    struct stat st{};
    if (::lstat(path_.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return EEXIST;
        // Left by a server that ended without stopping; one that still answers keeps it.
        if (live(path_)) return EADDRINUSE;
        if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return errno;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path_.c_str(), 0660) != 0) {
        const int e = errno;
        ::close(fd);
        return e;
    }
    if (::lstat(path_.c_str(), &st) == 0) bound_inode_ = st.st_ino;
    listen_fd_ = fd;
    return 0;
}

int server::listen() {
    if (listen_fd_ < 0) return EBADF;
    platform::raise_descriptor_limit();
    if (::listen(listen_fd_, SOMAXCONN) != 0) return errno;
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0) return errno;
    {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < std::max<std::size_t>(limits_.min_threads, 1); ++i) {
            auto& w = workers_.emplace_back();
            w.thread = std::thread(&server::work, this, &w);
        }
    }
    acceptor_ = std::thread(&server::accept_loop, this);
    return 0;
}

void server::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
    }
    changed_.notify_all();
    room_.notify_all();
    if (stop_fd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(stop_fd_, &one, sizeof one);
    }
    if (acceptor_.joinable()) acceptor_.join();
    if (listen_fd_ >= 0) {
        // Only our own socket: a newer server may have taken the path over.
        struct stat there{};
        if (::lstat(path_.c_str(), &there) == 0 && S_ISSOCK(there.st_mode) && there.st_ino == bound_inode_)
            ::unlink(path_.c_str());
        ::close(listen_fd_);
        listen_fd_ = -1;
    }
    std::list<worker> all;
    {
        std::lock_guard lock(mutex_);
        all.swap(workers_);
    }
    for (auto& w : all)
        if (w.thread.joinable()) w.thread.join();
    std::lock_guard lock(mutex_);
    for (connection* c : waiting_) ::close(c->fd);
    waiting_.clear();
    connections_.clear();
    if (stop_fd_ >= 0) ::close(stop_fd_);
    stop_fd_ = -1;
}

void server::accept_loop() {
    for (;;) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[1].revents) return;
        if (!(p[0].revents & POLLIN)) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            const int e = errno;
            if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == ECONNABORTED || e == EPROTO) continue;
            const auto out = reserve_.failed(listen_fd_, e);
            if (out.began)
                spdlog::error("rpc server: cannot accept a caller on {}: {}; refusing callers until it can", path_,
                              std::strerror(e));
            // Out of memory, or the reserve is gone too: give the calls in progress a moment to end
            // instead of spinning.
            if (!out.refused) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        if (const long refused = reserve_.accepted(); refused >= 0)
            spdlog::info("rpc server: accepting callers again on {}, {} refused meanwhile", path_, refused);
        if (!allowed(fd)) {
            ::close(fd);
            continue;
        }
        std::unique_lock lock(mutex_);
        room_.wait(lock, [this] { return stopping_ || make_room(); });
        if (stopping_) {
            ::close(fd);
            return;
        }
        auto& c = connections_.emplace_back();
        c.fd = fd;
        c.since = clock::now();
        waiting_.push_back(&c);
        if (idle_ < waiting_.size()) {
            // Threads that ended for want of work are joined before one more is started.
            for (auto it = workers_.begin(); it != workers_.end();) {
                if (it->done) {
                    it->thread.join();
                    it = workers_.erase(it);
                } else {
                    ++it;
                }
            }
            if (workers_.size() < limits_.max_calls) {
                auto& w = workers_.emplace_back();
                w.thread = std::thread(&server::work, this, &w);
            }
        }
        changed_.notify_one();
    }
}

void server::work(worker* self) {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        const bool got = changed_.wait_for(lock, spare_thread_linger, [this] { return stopping_ || !waiting_.empty(); });
        --idle_;
        if (stopping_) break;
        if (!got) {
            std::size_t alive = 0;
            for (const auto& w : workers_) alive += w.done ? 0 : 1;
            if (alive > std::max<std::size_t>(limits_.min_threads, 1)) break;
            continue;
        }
        connection* c = waiting_.front();
        waiting_.erase(waiting_.begin());
        lock.unlock();
        serve(*c);
        ::close(c->fd);
        lock.lock();
        forget(c);
    }
    self->done = true;
}

bool server::make_room() {
    std::size_t open = 0;
    connection* longest = nullptr;
    for (auto& c : connections_) {
        if (c.cut) continue;
        ++open;
        if (c.unfinished && (!longest || c.since < longest->since)) longest = &c;
    }
    if (open < std::max<std::size_t>(limits_.max_connections, 1)) return true;
    if (!longest) return false;
    longest->cut = true;
    // Its thread wakes from its wait for the next call and ends the connection; one not taken by a
    // thread yet is ended when it is.
    ::shutdown(longest->fd, SHUT_RDWR);
    return true;
}

void server::forget(connection* c) {
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
        if (&*it == c) {
            connections_.erase(it);
            break;
        }
    }
    room_.notify_all();
}

bool server::allowed(int fd) const {
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return false;
    if (peer.uid == 0 || peer.uid == ::geteuid()) return true;
    struct stat st{};
    if (::stat(folder_.c_str(), &st) == 0 && (peer.gid == st.st_gid || in_groups_of(peer.uid, peer.gid, st.st_gid)))
        return true;
    spdlog::warn("rpc server: refused a caller of user {} (group {}, process {}) on {}", peer.uid, peer.gid,
                 peer.pid, path_);
    return false;
}

server::buffer server::take_room(std::size_t bytes) {
    std::unique_lock lock(mutex_);
    const std::size_t cap = std::max(limits_.max_bytes_in_flight, limits_.max_body);
    changed_.wait(lock, [&] { return stopping_ || in_flight_ + bytes <= cap; });
    if (stopping_) return {};
    in_flight_ += bytes;
    // The smallest spare buffer that holds the body.
    auto best = spare_.end();
    for (auto it = spare_.begin(); it != spare_.end(); ++it)
        if (it->capacity >= bytes && (best == spare_.end() || it->capacity < best->capacity)) best = it;
    if (best != spare_.end()) {
        buffer b = std::move(*best);
        spare_.erase(best);
        return b;
    }
    lock.unlock();
    buffer b;
    b.capacity = std::max<std::size_t>(bytes, 1);
    b.data.reset(new (std::nothrow) char[b.capacity]);
    if (!b.data) give_room({}, bytes);
    return b;
}

void server::give_room(buffer b, std::size_t bytes) {
    {
        std::lock_guard lock(mutex_);
        in_flight_ -= bytes;
        // Fresh memory for every large body would cost page faults and unmaps that serialise the call
        // threads; a few buffers of moderate size are kept instead.
        if (b.data && b.capacity <= spare_buffer_max) {
            if (spare_.size() < spare_buffers) {
                spare_.push_back(std::move(b));
            } else {
                auto smallest = std::min_element(spare_.begin(), spare_.end(),
                                                 [](const buffer& x, const buffer& y) { return x.capacity < y.capacity; });
                if (smallest->capacity < b.capacity) *smallest = std::move(b);
            }
        }
    }
    changed_.notify_all();
}

void server::serve(connection& conn) {
    const int fd = conn.fd;
    caller peer;
    {
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return;
        peer = caller{cred.uid, cred.gid, cred.pid};
    }
    std::string reply;
    const auto set_unfinished = [&](bool unfinished) {
        std::lock_guard lock(mutex_);
        if (conn.cut) return false;
        if (unfinished && !conn.unfinished) conn.since = clock::now();
        conn.unfinished = unfinished;
        if (unfinished) room_.notify_all();
        return true;
    };
    for (;;) {
        // Idle between calls until the next request begins, the idle time runs out, or the server stops.
        if (!set_unfinished(true)) return;
        const auto idle_until = clock::now() + std::chrono::milliseconds(limits_.idle_timeout_ms);
        for (;;) {
            pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
            const int ready = ::poll(p, 2, left_ms(idle_until));
            if (ready < 0 && errno != EINTR) return;
            if (ready == 0 && left_ms(idle_until) == 0) return;  // idle too long
            if (ready <= 0) continue;
            if (p[1].revents) return;
            if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) break;
        }
        auto until = clock::now() + std::chrono::milliseconds(limits_.frame_timeout_ms);

        char head_bytes[request_head_size];
        if (!read_exact(fd, head_bytes, sizeof head_bytes, until)) return;
        request_head head;
        switch (decode_request_head(std::string_view(head_bytes, sizeof head_bytes), head, limits_.max_body)) {
            case frame_error::none: break;
            case frame_error::too_large:
                // Refused before anything is allocated; the body that follows is not read.
                send_status(fd, status::bad_arguments, {}, until);
                ::shutdown(fd, SHUT_WR);
                return;
            default: return;  // not this protocol: nothing sensible can be answered
        }
        if (!(head.id == id_)) {
            if (!skip(fd, head.body_length, until)) return;
            if (!set_unfinished(false)) return;
            if (!send_status(fd, status::unknown_interface, {}, until)) return;
            continue;
        }

        const std::size_t size = head.body_length;
        const auto room_asked = clock::now();
        buffer body = take_room(size);
        if (!body.data) return;
        until += clock::now() - room_asked;  // the server's own wait is not the caller's
        std::uint32_t result = status::call_failed;
        reply.clear();
        if (!read_exact(fd, body.data.get(), size, until) || !set_unfinished(false)) {
            give_room(std::move(body), size);
            return;
        }
        try {
            serving_scope scope(&peer);
            result = dispatch_(head.opnum, std::string_view(body.data.get(), size), reply);
        } catch (...) {
            result = status::call_failed;
        }
        give_room(std::move(body), size);
        if (!send_status(fd, result, reply, clock::now() + std::chrono::milliseconds(limits_.frame_timeout_ms)))
            return;
    }
}

}  // namespace platform::rpc
