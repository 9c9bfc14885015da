#include "platform/rpc/client.hpp"

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include "tests/unit/support/temp_dir.hpp"
#include "tests/unit/support/socket_events.hpp"

namespace rpc = platform::rpc;
using namespace std::chrono_literals;

namespace {

const auto test_id = rpc::interface_id::parse("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", 1, 0);

bool read_exact(int fd, char* p, std::size_t n) {
    while (n > 0) {
        const auto got = ::recv(fd, p, n, 0);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

void write_all(int fd, std::string_view s) { (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

// A server on the endpoint of test_id in a folder of its own; `serve` runs for every connection.
class server {
public:
    using handler = std::function<void(int fd)>;
    explicit server(handler serve, bool listening = true) : serve_(std::move(serve)) {
        char tmpl[] = "/tmp/ostrany-rpc-XXXXXX";
        folder_ = ostrany::test::made_temp_folder(tmpl);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const auto path = rpc::endpoint_path(folder_, test_id);
        std::strcpy(addr.sun_path, path.c_str());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        if (!listening) {
            ::close(fd_);  // the file stays, nothing listens
            fd_ = -1;
            return;
        }
        ::listen(fd_, 8);
        thread_ = std::thread([this] {
            for (;;) {
                const int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                ++connections;
                // The handler is copied: a connection may outlive the server object.
                std::thread([serve = serve_, c] {
                    serve(c);
                    ::close(c);
                }).detach();
            }
        });
    }
    ~server() {
        if (fd_ >= 0) {
            ::shutdown(fd_, SHUT_RDWR);
            ::close(fd_);
        }
        if (thread_.joinable()) thread_.join();
        std::filesystem::remove_all(folder_);
    }
    const std::string& folder() const { return folder_; }
    std::atomic<int> connections{0};

private:
    handler serve_;
    std::string folder_;
    int fd_ = -1;
    std::thread thread_;
};

// Reads one request with the shared codec; false at the end of the connection.
bool read_request(int fd, rpc::request_head& head, std::string& body) {
    char bytes[rpc::request_head_size];
    if (!read_exact(fd, bytes, sizeof bytes)) return false;
    if (rpc::decode_request_head(std::string_view(bytes, sizeof bytes), head) != rpc::frame_error::none) return false;
    body.resize(head.body_length);
    return read_exact(fd, body.data(), body.size());
}

// Echoes the body reversed, or answers 1745 for opnum 9.
void echo(int fd) {
    rpc::request_head head;
    std::string body;
    while (read_request(fd, head, body)) {
        if (head.opnum == 9) {
            write_all(fd, rpc::encode_reply(rpc::status::unknown_operation, ""));
            continue;
        }
        write_all(fd, rpc::encode_reply(0, std::string(body.rbegin(), body.rend())));
    }
}

rpc::deadline in(std::chrono::milliseconds ms) { return std::chrono::steady_clock::now() + ms; }

std::uint32_t call(rpc::connection& c, std::uint32_t opnum, std::string& reply, std::size_t max_reply = 1024,
                   std::chrono::milliseconds limit = 2000ms) {
    const std::array<std::string_view, 2> body{"ab", "cd"};
    return c.call(test_id, opnum, body, reply, in(limit), max_reply);
}

}  // namespace

TEST(RpcConnection, CallsFollowOneAnotherOnOneConnection) {
    server s(echo);
    std::unique_ptr<rpc::connection> c;
    ASSERT_EQ(rpc::connection::open(s.folder(), test_id, in(2000ms), c), rpc::status::ok);
    std::string reply;
    EXPECT_EQ(call(*c, 0, reply), rpc::status::ok);
    EXPECT_EQ(reply, "dcba");
    EXPECT_EQ(call(*c, 9, reply), rpc::status::unknown_operation);  // the server's answer: still in step
    EXPECT_EQ(reply, "");
    EXPECT_TRUE(c->idle_usable());
    EXPECT_EQ(call(*c, 1, reply), rpc::status::ok);
    EXPECT_EQ(reply, "dcba");
    EXPECT_EQ(s.connections, 1);
}

TEST(RpcConnection, NothingListening) {
    {
        server s(echo, false);  // a socket file without a listener
        std::unique_ptr<rpc::connection> c;
        EXPECT_EQ(rpc::connection::open(s.folder(), test_id, in(2000ms), c), rpc::status::server_unavailable);
        EXPECT_FALSE(c);
    }
    std::unique_ptr<rpc::connection> c;
    EXPECT_EQ(rpc::connection::open("/nonexistent/folder", test_id, in(2000ms), c), rpc::status::server_unavailable);
    EXPECT_EQ(rpc::connection::open("/tmp/" + std::string(120, 'x'), test_id, in(2000ms), c),
              rpc::status::server_unavailable);
}

TEST(RpcConnection, FaultsOfTheReply) {
    struct fault {
        const char* name;
        std::function<void(int)> serve;
        std::size_t max_reply;
        std::uint32_t expected;
    };
    auto answer = [](std::string bytes) {
        return [bytes](int fd) {
            rpc::request_head head;
            std::string body;
            if (read_request(fd, head, body)) write_all(fd, bytes);
        };
    };
    const std::string good = rpc::encode_reply(0, "0123456789");
    std::string failure_with_body = rpc::encode_reply(1783, "");
    failure_with_body.replace(8, 4, std::string("\x02\0\0\0", 4));
    failure_with_body += "xx";
    const std::vector<fault> faults{
        {"closed before the reply", answer(""), 1024, rpc::status::call_failed},
        {"closed mid-head", answer(good.substr(0, 6)), 1024, rpc::status::call_failed},
        {"closed mid-body", answer(good.substr(0, good.size() - 1)), 1024, rpc::status::call_failed},
        {"wrong magic", answer("ORP0" + good.substr(4)), 1024, rpc::status::call_failed},
        {"longer than the caller takes", answer(good), 9, rpc::status::call_failed},
        {"a failure with a body", answer(failure_with_body), 1024, rpc::status::call_failed},
        {"silence", [](int fd) { char b[64]; while (::recv(fd, b, sizeof b, 0) > 0) {} }, 1024, rpc::status::timed_out},
    };
    for (const auto& f : faults) {
        server s(f.serve);
        std::unique_ptr<rpc::connection> c;
        ASSERT_EQ(rpc::connection::open(s.folder(), test_id, in(2000ms), c), rpc::status::ok) << f.name;
        std::string reply;
        EXPECT_EQ(call(*c, 0, reply, f.max_reply, 300ms), f.expected) << f.name;
        EXPECT_TRUE(reply.empty()) << f.name;
        // After a fault of the transport the connection is done with.
        EXPECT_FALSE(c->idle_usable()) << f.name;
        EXPECT_EQ(call(*c, 0, reply), rpc::status::call_failed) << f.name;
    }
}

TEST(RpcConnection, AnIdleConnectionTheServerClosedIsNotUsable) {
    server s([](int fd) {
        rpc::request_head head;
        std::string body;
        if (read_request(fd, head, body)) write_all(fd, rpc::encode_reply(0, "ok"));
    });  // one call per connection, then the server hangs up
    std::unique_ptr<rpc::connection> c;
    ASSERT_EQ(rpc::connection::open(s.folder(), test_id, in(2000ms), c), rpc::status::ok);
    std::string reply;
    ASSERT_EQ(call(*c, 0, reply), rpc::status::ok);
    ostrany::test::wait_until([&] { return !c->idle_usable(); });
    EXPECT_FALSE(c->idle_usable());
}

TEST(RpcConnection, ALargeBodyArrivesWhole) {
    std::string received;
    server s([&](int fd) {
        rpc::request_head head;
        if (read_request(fd, head, received)) write_all(fd, rpc::encode_reply(0, ""));
    });
    std::string big(3 * 1024 * 1024 + 7, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
    std::unique_ptr<rpc::connection> c;
    ASSERT_EQ(rpc::connection::open(s.folder(), test_id, in(2000ms), c), rpc::status::ok);
    const std::array<std::string_view, 3> body{"<", big, ">"};
    std::string reply;
    EXPECT_EQ(c->call(test_id, 0, body, reply, in(5000ms), 1024), rpc::status::ok);
    EXPECT_EQ(received, "<" + big + ">");
}
