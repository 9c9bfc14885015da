// The background programs' HTTP server driven over real loopback sockets.
#include "services/utility/httpd/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using utility::httpd::body_kind;
using utility::httpd::options;
using utility::httpd::request;
using utility::httpd::response;
using utility::httpd::route;
using utility::httpd::server;

// One client connection with a receive time-out, so that a hanging server fails the test.
class conn {
public:
    explicit conn(std::uint16_t port, bool v6 = false) {
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        timeval tv{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (v6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            a.sin6_port = htons(port);
            ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(port);
            ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        }
    }
    ~conn() { ::close(fd_); }
    bool ok() const { return ok_; }
    void send(const std::string& s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
    // For a sender on another thread, which stops once the server has let go.
    bool try_send(const std::string& s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }

    // One answer: its head and as many body bytes as its Content-Length says; empty when the
    // connection ended first.
    std::string answer() {
        for (;;) {
            const auto end = buf_.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::size_t length = 0;
                const auto at = buf_.find("Content-Length: ");
                if (at != std::string::npos && at < end) length = std::stoul(buf_.substr(at + 16));
                if (buf_.size() >= end + 4 + length) {
                    std::string out = buf_.substr(0, end + 4 + length);
                    buf_.erase(0, end + 4 + length);
                    return out;
                }
            }
            if (!fill()) return "";
        }
    }
    // True when the server closed the connection (rather than the time-out passing).
    bool closed() {
        char c;
        const ssize_t n = ::recv(fd_, &c, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

private:
    bool fill() {
        char b[4096];
        const ssize_t n = ::recv(fd_, b, sizeof b, 0);
        if (n <= 0) return false;
        buf_.append(b, static_cast<std::size_t>(n));
        return true;
    }
    int fd_ = -1;
    bool ok_ = false;
    std::string buf_;
};

std::string body_of(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

route echo(std::string path, bool prefix, std::string tag) {
    return route{path, prefix, body_kind::buffered, 10, "", [tag](request& req, response& res) {
                     res.text(200, tag + " " + req.method + " " + req.path + " " + req.target + " " + req.body);
                 }};
}

options basic() {
    options o;
    o.address = "127.0.0.1";
    o.routes = {echo("/exact", false, "E"), echo("/p/", true, "P")};
    return o;
}

TEST(HttpServer, RoutesByExactPathOrPrefixAndAnswers404Otherwise) {
    server s(basic());
    ASSERT_FALSE(s.start());
    struct c {
        const char* target;
        const char* want;  // the answer's body, or the status line's start
    } cases[] = {
        {"/exact", "E GET /exact /exact "},
        {"/exact/more", "HTTP/1.1 404"},
        {"/exac", "HTTP/1.1 404"},
        {"/p/", "P GET /p/ /p/ "},
        {"/p/deep/er?q=1", "P GET /p/deep/er /p/deep/er?q=1 "},
        {"/p", "HTTP/1.1 404"},
    };
    conn k(s.port());
    for (const auto& x : cases) {
        k.send(std::string("GET ") + x.target + " HTTP/1.1\r\nHost: h\r\n\r\n");
        const auto a = k.answer();
        if (std::string(x.want).starts_with("HTTP/")) {
            EXPECT_TRUE(a.starts_with(x.want)) << x.target << "\n" << a;
            EXPECT_EQ(body_of(a), "404 page not found\n");
        } else {
            EXPECT_EQ(body_of(a), x.want) << x.target;
        }
    }
}

TEST(HttpServer, BufferedBodiesAreCappedWith413) {
    server s(basic());
    ASSERT_FALSE(s.start());
    {
        conn k(s.port());
        k.send("POST /exact HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789");
        EXPECT_EQ(body_of(k.answer()), "E POST /exact /exact 0123456789");
    }
    for (const std::string& body : {std::string("Content-Length: 11\r\n\r\n01234567890"),
                                   std::string("Transfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n6\r\n678901\r\n0\r\n\r\n")}) {
        conn k(s.port());
        k.send("POST /exact HTTP/1.1\r\nHost: h\r\n" + body);
        const auto a = k.answer();
        EXPECT_TRUE(a.starts_with("HTTP/1.1 413")) << a;
        EXPECT_NE(a.find("Connection: close"), std::string::npos) << a;
        EXPECT_TRUE(k.closed());
    }
}

TEST(HttpServer, FileBodiesAreStreamedIntoAnUnnamedFile) {
    options o;
    o.address = "127.0.0.1";
    o.routes = {route{"/up", false, body_kind::file, 100000, "/tmp", [](request& req, response& res) {
                          if (req.body_too_large) return res.text(500, "too large");
                          std::string got(req.body_size, '\0');
                          EXPECT_EQ(::pread(req.body_fd, got.data(), got.size(), 0), ssize_t(got.size()));
                          res.text(200, std::to_string(req.body_size) + ":" + got.substr(0, 3) + got.substr(got.size() - 3));
                      }}};
    server s(std::move(o));
    ASSERT_FALSE(s.start());
    const std::string big = "abc" + std::string(70000, 'x') + "xyz";
    conn k(s.port());
    k.send("POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big);
    EXPECT_EQ(body_of(k.answer()), "70006:abcxyz");
    // Past the cap the handler is told, and answers in its own words.
    k.send("POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 100001\r\n\r\n");
    EXPECT_EQ(body_of(k.answer()), "too large");
}

TEST(HttpServer, KeepAliveFollowsTheHttpVersion) {
    server s(basic());
    ASSERT_FALSE(s.start());
    {
        conn k(s.port());
        k.send("GET /exact HTTP/1.0\r\n\r\n");
        EXPECT_TRUE(k.answer().starts_with("HTTP/1.0 200"));
        EXPECT_TRUE(k.closed());
    }
    {
        conn k(s.port());
        k.send("GET /exact HTTP/1.1\r\nHost: h\r\n\r\nGET /p/x HTTP/1.1\r\nHost: h\r\n\r\n");
        EXPECT_EQ(body_of(k.answer()), "E GET /exact /exact ");
        EXPECT_EQ(body_of(k.answer()), "P GET /p/x /p/x ");
        k.send("GET /exact HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
        EXPECT_FALSE(k.answer().empty());
        EXPECT_TRUE(k.closed());
    }
}

TEST(HttpServer, StalledHeadsAndBodiesAreCut) {
    auto o = basic();
    o.head_timeout = 300ms;
    o.idle_timeout = 300ms;
    server s(std::move(o));
    ASSERT_FALSE(s.start());
    conn head(s.port()), body(s.port());
    head.send("GET /exact HTTP/1.1\r\nHost:");
    body.send("POST /exact HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n01234");
    EXPECT_TRUE(head.closed());
    EXPECT_TRUE(body.closed());
}

// Sends `piece` every `every` from a thread of its own until `lasting` has passed or the server let go.
class dripper {
public:
    dripper(conn& c, std::string piece, std::chrono::milliseconds every, std::chrono::milliseconds lasting)
        : thread_([&c, piece, every, lasting, this] {
              const auto end = std::chrono::steady_clock::now() + lasting;
              while (!stop_ && std::chrono::steady_clock::now() < end && c.try_send(piece)) {
                  ++sent_;
                  std::this_thread::sleep_for(every);
              }
          }) {}
    ~dripper() { join(); }
    int join() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return sent_;
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> sent_{0};
    std::thread thread_;
};

TEST(HttpServer, ABodyBelowTheRateFloorIsCutThoughItsBytesKeepComing) {
    auto o = basic();
    o.routes = {route{"/up", false, body_kind::buffered, 1 << 20, "", [](request& req, response& res) {
                          res.text(200, std::to_string(req.body.size()));
                      }}};
    o.idle_timeout = 10s;
    o.min_body_rate = 500;
    o.body_window = 300ms;
    server s(std::move(o));
    ASSERT_FALSE(s.start());
    // A byte every 20 ms is 50 bytes a second: never idle, far below the floor.
    conn slow(s.port());
    slow.send("POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n");
    // 100 bytes every 20 ms is 5 000 a second: above it, slow as it is.
    conn steady(s.port());
    steady.send("POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 2500\r\n\r\n");
    dripper d1(slow, "x", 20ms, 3s), d2(steady, std::string(100, 'y'), 20ms, 5s);
    // Closed while the drip goes on: the idle time-out alone would wait for 10 s of silence.
    EXPECT_TRUE(slow.closed());
    EXPECT_LT(d1.join(), 100);
    EXPECT_EQ(body_of(steady.answer()), "2500");
}

TEST(HttpServer, AFullServerCutsTheConnectionLongestWithoutAFinishedRequest) {
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    auto o = basic();
    o.max_connections = 3;
    o.routes.push_back(route{"/slow", false, body_kind::buffered, 10, "", [&](request&, response& res) {
                                 entered.set_value();
                                 released.wait();
                                 res.text(200, "done");
                             }});
    server s(std::move(o));
    ASSERT_FALSE(s.start());
    // The oldest connection is being answered; the two after it are in the middle of their bodies.
    conn busy(s.port());
    busy.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
    entered.get_future().wait();
    conn older(s.port());
    older.send("POST /exact HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n01");
    std::this_thread::sleep_for(50ms);
    conn newer(s.port());
    newer.send("POST /exact HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n01");
    std::this_thread::sleep_for(50ms);
    conn fourth(s.port());
    fourth.send("GET /exact HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(body_of(fourth.answer()), "E GET /exact /exact ");
    EXPECT_TRUE(older.closed());
    newer.send("23456789");
    EXPECT_EQ(body_of(newer.answer()), "E POST /exact /exact 0123456789");
    release.set_value();
    EXPECT_EQ(body_of(busy.answer()), "done");
}

TEST(HttpServer, ShutdownFinishesRequestsInProgressAndCloseNowCutsThem) {
    for (const bool graceful : {true, false}) {
        std::promise<void> entered;
        options o;
        o.address = "127.0.0.1";
        o.routes = {route{"/slow", false, body_kind::buffered, 100, "", [&entered](request&, response& res) {
                              entered.set_value();
                              std::this_thread::sleep_for(300ms);
                              res.text(200, "done");
                          }},
                    echo("/exact", false, "E")};
        server s(std::move(o));
        ASSERT_FALSE(s.start());
        conn idle(s.port()), stalled(s.port()), busy(s.port());
        stalled.send("POST /exact HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n01");
        busy.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
        entered.get_future().wait();
        if (graceful) {
            s.shutdown(1s);
            const auto a = busy.answer();
            EXPECT_EQ(body_of(a), "done");
            EXPECT_NE(a.find("Connection: close"), std::string::npos) << a;
        } else {
            s.close_now();
            EXPECT_EQ(busy.answer(), "") << "the answer written after the close";
        }
        EXPECT_TRUE(idle.closed()) << graceful;
        EXPECT_TRUE(busy.closed()) << graceful;
        EXPECT_FALSE(conn(s.port()).ok()) << "still accepting";
        // The stalled upload is cut at once, or when the grace has passed.
        EXPECT_TRUE(stalled.closed()) << graceful;
    }
}

TEST(HttpServer, BindFailuresAreReturned) {
    server a(basic());
    ASSERT_FALSE(a.start());
    auto o = basic();
    o.port = a.port();
    server b(std::move(o));
    const auto e = b.start();
    EXPECT_EQ(e.text(), "listen tcp 127.0.0.1:" + std::to_string(a.port()) + ": bind: address already in use");
}

TEST(HttpServer, AnEmptyAddressListensOnIpv4AndIpv6) {
    auto o = basic();
    o.address = "";
    o.routes = {route{"/who", false, body_kind::buffered, 10, "", [](request& req, response& res) {
                          res.text(200, req.remote_ip + " " + req.local_ip + " " + req.remote.substr(0, 1));
                      }}};
    server s(std::move(o));
    ASSERT_FALSE(s.start());
    conn v4(s.port()), v6(s.port(), true);
    ASSERT_TRUE(v4.ok());
    ASSERT_TRUE(v6.ok());
    v4.send("GET /who HTTP/1.1\r\nHost: h\r\n\r\n");
    v6.send("GET /who HTTP/1.1\r\nHost: h\r\n\r\n");
    // IPv4 peers of the dual-stack socket in dotted form, IPv6 ones bracketed with their port.
    EXPECT_EQ(body_of(v4.answer()), "127.0.0.1 127.0.0.1 1");
    EXPECT_EQ(body_of(v6.answer()), "::1 ::1 [");
}

}  // namespace
