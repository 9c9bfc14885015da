#include "platform/rpc/server.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/rpc/client.hpp"
#include "tests/unit/support/temp_dir.hpp"

namespace rpc = platform::rpc;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const auto test_id = rpc::interface_id::parse("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", 1, 0);
const auto other_id = rpc::interface_id::parse("11111111-2222-3333-4444-555555555555", 1, 0);

struct temp_folder {
    temp_folder() {
        char tmpl[] = "/tmp/ostrany-rpcs-XXXXXX";
        path = ostrany::test::made_temp_folder(tmpl);
    }
    ~temp_folder() { fs::remove_all(path); }
    std::string path;
};

// Opnum 0 echoes its body; opnum 1 waits until `release` is set; anything else is unknown.
struct echo {
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    int inside = 0;
    int peak = 0;

    rpc::dispatcher dispatcher() {
        return [this](std::uint32_t opnum, std::string_view body, std::string& reply) -> std::uint32_t {
            if (opnum == 0) {
                reply.assign(body);
                return rpc::status::ok;
            }
            if (opnum != 1) return rpc::status::unknown_operation;
            std::unique_lock lock(mutex);
            peak = std::max(peak, ++inside);
            changed.notify_all();
            changed.wait_for(lock, 5s, [this] { return release; });
            --inside;
            reply = "done";
            return rpc::status::ok;
        };
    }
    bool wait_inside(int n, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return inside >= n; });
    }
    void let_go() {
        std::lock_guard lock(mutex);
        release = true;
        changed.notify_all();
    }
};

int raw_connect(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// The whole reply: its status and body, or -1 when the server closed without one.
long long raw_reply(int fd, std::string* body = nullptr) {
    char head[rpc::reply_head_size];
    std::size_t got = 0;
    while (got < sizeof head) {
        const auto n = ::recv(fd, head + got, sizeof head - got, 0);
        if (n <= 0) return -1;
        got += static_cast<std::size_t>(n);
    }
    rpc::reply_head h;
    if (rpc::decode_reply_head(std::string_view(head, sizeof head), h) != rpc::frame_error::none) return -1;
    std::string b(h.body_length, '\0');
    for (std::size_t at = 0; at < b.size();) {
        const auto n = ::recv(fd, b.data() + at, b.size() - at, 0);
        if (n <= 0) return -1;
        at += static_cast<std::size_t>(n);
    }
    if (body) *body = b;
    return h.status;
}

// A connection still waiting in the backlog when the server stops is reset rather than closed:
// both mean the server let it go.
bool closed(int fd) {
    char c;
    const auto n = ::recv(fd, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

std::uint32_t call(const std::string& folder, std::uint32_t opnum, std::string_view body, std::string& reply) {
    std::unique_ptr<rpc::connection> c;
    const auto until = std::chrono::steady_clock::now() + 5s;
    if (const auto s = rpc::connection::open(folder, test_id, until, c); s != rpc::status::ok) return s;
    const std::array<std::string_view, 1> parts{body};
    return c->call(test_id, opnum, parts, reply, until, 1 << 20);
}

// A server on a folder of its own whose calls `echo` answers.
struct served {
    explicit served(const rpc::server_limits& limits = {}) : s(test_id, e.dispatcher(), limits) {}
    // 0, or the errno of the bind or the listen that failed.
    int start() {
        const int r = s.bind(t.path);
        return r != 0 ? r : s.listen();
    }
    // A call that waits in the dispatcher until `let_go`; its status.
    std::future<std::uint32_t> held_call(std::string& reply) {
        return std::async(std::launch::async, [this, &reply] { return call(t.path, 1, "", reply); });
    }
    temp_folder t;
    echo e;
    rpc::server s;
};

// Sends an echo call on a raw connection; the status of its reply.
long long ping(int fd) {
    const auto frame = rpc::encode_request(test_id, 0, "ping");
    ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    return raw_reply(fd);
}

TEST(RpcServer, MakesItsFolderAndAnswersTheClient) {
    temp_folder t;
    const auto folder = t.path + "/var/run/rpc";
    echo e;
    rpc::server s(test_id, e.dispatcher());
    ASSERT_EQ(s.bind(folder), 0);
    ASSERT_EQ(s.listen(), 0);
    struct stat st{};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    ASSERT_EQ(::lstat(s.path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0660u);

    std::string reply;
    EXPECT_EQ(call(folder, 0, "hello", reply), rpc::status::ok);
    EXPECT_EQ(reply, "hello");
    EXPECT_EQ(call(folder, 7, "x", reply), rpc::status::unknown_operation);
    s.stop();
    EXPECT_FALSE(fs::exists(fs::symlink_status(s.path())));
    EXPECT_EQ(call(folder, 0, "hello", reply), rpc::status::server_unavailable);
}

TEST(RpcServer, FramesTable) {
    temp_folder t;
    echo e;
    rpc::server s(test_id, e.dispatcher());
    ASSERT_EQ(s.bind(t.path), 0);
    ASSERT_EQ(s.listen(), 0);

    struct row {
        const char* what;
        std::string frame;
        long long status;   // -1: closed without a reply
        bool goes_on;       // the connection serves a following call
    };
    std::string bad_magic = rpc::encode_request(test_id, 0, "abc");
    bad_magic[0] = 'X';
    const row rows[] = {
        {"echo", rpc::encode_request(test_id, 0, "abc"), 0, true},
        {"empty body", rpc::encode_request(test_id, 0, ""), 0, true},
        {"unknown interface, body skipped", rpc::encode_request(other_id, 0, std::string(100000, 'b')), 1717, true},
        {"other version", rpc::encode_request(rpc::interface_id::parse(test_id.text(), 2, 0), 0, "x"), 1717, true},
        {"unknown opnum", rpc::encode_request(test_id, 9, "x"), 1745, true},
        {"1 GiB announced", rpc::encode_request_head(test_id, 0, 1u << 30), 1783, false},
        {"just over the frame cap", rpc::encode_request_head(test_id, 0, rpc::max_frame), 1783, false},
        {"bad magic", bad_magic, -1, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const int fd = raw_connect(s.path());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, r.frame.data(), r.frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(r.frame.size()));
        std::string body;
        EXPECT_EQ(raw_reply(fd, &body), r.status);
        if (r.status > 0) {
            EXPECT_EQ(body, "");
        }
        if (r.goes_on) {
            const auto next = rpc::encode_request(test_id, 0, "next");
            ::send(fd, next.data(), next.size(), MSG_NOSIGNAL);
            EXPECT_EQ(raw_reply(fd, &body), 0);
            EXPECT_EQ(body, "next");
        } else {
            EXPECT_TRUE(closed(fd));
        }
        ::close(fd);
    }
}

TEST(RpcServer, TwoRequestsInOneWriteAreAnsweredInOrder) {
    temp_folder t;
    echo e;
    rpc::server s(test_id, e.dispatcher());
    ASSERT_EQ(s.bind(t.path), 0);
    ASSERT_EQ(s.listen(), 0);
    const int fd = raw_connect(s.path());
    const auto both = rpc::encode_request(test_id, 0, "one") + rpc::encode_request(test_id, 0, "two");
    ::send(fd, both.data(), both.size(), MSG_NOSIGNAL);
    std::string body;
    EXPECT_EQ(raw_reply(fd, &body), 0);
    EXPECT_EQ(body, "one");
    EXPECT_EQ(raw_reply(fd, &body), 0);
    EXPECT_EQ(body, "two");
    ::close(fd);
}

TEST(RpcServer, BindFailuresAndStaleSockets) {
    temp_folder t;
    echo e;
    {
        rpc::server s(test_id, e.dispatcher());
        EXPECT_EQ(s.bind(t.path + "/" + std::string(120, 'd')), ENAMETOOLONG);
    }
    {
        // A socket file nobody listens on is left from an earlier run: it is replaced.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, rpc::endpoint_path(t.path, test_id).c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    rpc::server first(test_id, e.dispatcher());
    ASSERT_EQ(first.bind(t.path), 0);
    ASSERT_EQ(first.listen(), 0);
    // One that answers belongs to a live server.
    rpc::server second(test_id, e.dispatcher());
    EXPECT_EQ(second.bind(t.path), EADDRINUSE);
    std::string reply;
    EXPECT_EQ(call(t.path, 0, "still", reply), rpc::status::ok);

    temp_folder u;
    fs::create_directories(rpc::endpoint_path(u.path, test_id));
    rpc::server third(test_id, e.dispatcher());
    EXPECT_EQ(third.bind(u.path), EEXIST);  // not a socket: left alone
    rpc::server fourth(test_id, e.dispatcher());
    { std::ofstream(u.path + "/file") << "x"; }
    EXPECT_EQ(fourth.bind(u.path + "/file"), ENOTDIR);
}

TEST(RpcServer, ConnectionsRunInParallelAndStopWaitsForCallsInProgress) {
    temp_folder t;
    echo e;
    auto s = std::make_unique<rpc::server>(test_id, e.dispatcher());
    ASSERT_EQ(s->bind(t.path), 0);
    ASSERT_EQ(s->listen(), 0);
    std::string r1, r2;
    auto a = std::async(std::launch::async, [&] { return call(t.path, 1, "", r1); });
    auto b = std::async(std::launch::async, [&] { return call(t.path, 1, "", r2); });
    ASSERT_TRUE(e.wait_inside(2));
    // An idle connection does not hold the stop up.
    const int idle = raw_connect(s->path());
    ASSERT_GE(idle, 0);

    auto stopped = std::async(std::launch::async, [&] { s->stop(); });
    EXPECT_EQ(stopped.wait_for(300ms), std::future_status::timeout);
    e.let_go();
    stopped.get();
    EXPECT_EQ(a.get(), rpc::status::ok);
    EXPECT_EQ(b.get(), rpc::status::ok);
    EXPECT_EQ(r1, "done");
    EXPECT_TRUE(closed(idle));
    ::close(idle);
}

// Starts `x`, which has room for three connections, and fills it: a call held in the dispatcher, then
// two raw connections, `older` first.
void fill(served& x, std::string& held_reply, std::future<std::uint32_t>& busy, int& older, int& newer) {
    ASSERT_EQ(x.start(), 0);
    busy = x.held_call(held_reply);
    ASSERT_TRUE(x.e.wait_inside(1));
    older = raw_connect(x.s.path());
    newer = raw_connect(x.s.path());
    ASSERT_GE(older, 0);
    ASSERT_GE(newer, 0);
}

TEST(RpcServer, AFullServerClosesTheLongestIdleConnectionAndNeverOneInACall) {
    served x({.max_connections = 3});
    // One connection in a call, then two idle ones, the first idle longer.
    std::string r1;
    std::future<std::uint32_t> busy;
    int older = -1, newer = -1;
    ASSERT_NO_FATAL_FAILURE(fill(x, r1, busy, older, newer));
    for (const int fd : {older, newer}) {
        // Served once, so each has a thread and is idle between calls.
        ASSERT_EQ(ping(fd), 0);
    }
    std::string reply;
    EXPECT_EQ(call(x.t.path, 0, "fourth", reply), rpc::status::ok);
    EXPECT_EQ(reply, "fourth");
    EXPECT_TRUE(closed(older));
    EXPECT_EQ(ping(newer), 0);
    x.e.let_go();
    EXPECT_EQ(busy.get(), rpc::status::ok);
    EXPECT_EQ(r1, "done");
    ::close(older);
    ::close(newer);
}

TEST(RpcServer, AFullServerClosesTheConnectionLongestWithoutAWholeFrame) {
    served x({.max_connections = 3});
    std::string r1;
    std::future<std::uint32_t> busy;
    int older = -1, newer = -1;
    ASSERT_NO_FATAL_FAILURE(fill(x, r1, busy, older, newer));
    // The older connection is in the middle of a frame, the newer one idle after a call.
    const auto started = rpc::encode_request_head(test_id, 0, 10) + "01";
    ::send(older, started.data(), started.size(), MSG_NOSIGNAL);
    ASSERT_EQ(ping(newer), 0);
    std::string reply;
    EXPECT_EQ(call(x.t.path, 0, "fourth", reply), rpc::status::ok);
    EXPECT_TRUE(closed(older));
    EXPECT_EQ(ping(newer), 0);
    x.e.let_go();
    EXPECT_EQ(busy.get(), rpc::status::ok);
    ::close(older);
    ::close(newer);
}

TEST(RpcServer, AFrameMustArriveWithinItsTimeThoughItsBytesKeepComing) {
    served x({.frame_timeout_ms = 300});
    ASSERT_EQ(x.start(), 0);
    const int fd = raw_connect(x.s.path());
    ASSERT_GE(fd, 0);
    const auto head = rpc::encode_request_head(test_id, 0, 1000);
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    // A byte every 20 ms for up to 3 s: the connection is never idle.
    std::atomic<int> sent{0};
    std::thread drip([&] {
        for (int i = 0; i < 150 && ::send(fd, "x", 1, MSG_NOSIGNAL) == 1; ++i) {
            ++sent;
            std::this_thread::sleep_for(20ms);
        }
    });
    EXPECT_TRUE(closed(fd));
    ::shutdown(fd, SHUT_RDWR);
    drip.join();
    EXPECT_LT(sent.load(), 100);
    ::close(fd);
}

TEST(RpcServer, AConnectionIdlePastItsTimeIsClosed) {
    served x({.idle_timeout_ms = 200});
    ASSERT_EQ(x.start(), 0);
    const int fd = raw_connect(x.s.path());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ping(fd), 0);
    // Nothing more is sent: the server lets the connection go (the receive waits 5 s at most).
    EXPECT_TRUE(closed(fd));
    ::close(fd);
}

TEST(RpcServer, BytesInFlightAreCapped) {
    for (const std::size_t cap : {100u, 1000u}) {
        SCOPED_TRACE(cap);
        temp_folder t;
        echo e;
        rpc::server_limits limits;
        limits.max_body = 100;
        limits.max_bytes_in_flight = cap;
        rpc::server s(test_id, e.dispatcher(), limits);
        ASSERT_EQ(s.bind(t.path), 0);
        ASSERT_EQ(s.listen(), 0);
        std::string r1, r2;
        const std::string body(100, 'z');
        auto a = std::async(std::launch::async, [&] { return call(t.path, 1, body, r1); });
        auto b = std::async(std::launch::async, [&] { return call(t.path, 1, body, r2); });
        ASSERT_TRUE(e.wait_inside(1));
        // With room for one body the second call waits before it reads its own.
        EXPECT_EQ(e.wait_inside(2, cap >= 200 ? 5000ms : 300ms), cap >= 200);
        e.let_go();
        EXPECT_EQ(a.get(), rpc::status::ok);
        EXPECT_EQ(b.get(), rpc::status::ok);
        EXPECT_EQ(e.peak, cap >= 200 ? 2 : 1);
    }
}

// In a child process that takes the given identity: whether the server answers a call.
bool answered_as(const std::string& path, uid_t uid, gid_t gid) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(3);
        const int fd = raw_connect(path);
        if (fd < 0) ::_exit(4);
        const auto frame = rpc::encode_request(test_id, 0, "who");
        ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        ::_exit(raw_reply(fd) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(RpcServer, CallersOfOtherUsersNeedTheFoldersGroup) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to call as another user";
    temp_folder t;
    echo e;
    rpc::server s(test_id, e.dispatcher());
    ASSERT_EQ(s.bind(t.path), 0);
    ASSERT_EQ(s.listen(), 0);
    // Opened to everyone, so that only the server's own check decides.
    ::chmod(t.path.c_str(), 0755);
    ::chmod(s.path().c_str(), 0666);
    ASSERT_EQ(::chown(t.path.c_str(), 0, 4321), 0);
    EXPECT_TRUE(answered_as(s.path(), 0, 0));
    EXPECT_FALSE(answered_as(s.path(), 65534, 65534));
    EXPECT_TRUE(answered_as(s.path(), 65534, 4321));
}

}  // namespace
