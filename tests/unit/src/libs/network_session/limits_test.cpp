// The time and size limits of a session, end to end over loopback, with the limits of each session
// shortened so that a time-out takes a fraction of a second. Peers of the test's own play the slow
// browser, the silent origin, the dead address and the reader that stops reading.
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "libs/history/collector.hpp"
#include "libs/network_origin/connector.hpp"
#include "libs/network_session/responder.hpp"
#include "tests/unit/support/bytes.hpp"
#include "tests/unit/support/service_bundle.hpp"
#include "tests/unit/support/session_fixture.hpp"
#include "tests/unit/support/socket_events.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;
using clock_type = std::chrono::steady_clock;

using ostrany::test::captured_history;

// A plain listener whose sessions carry the limits the test chose.
struct proxy : ostrany::test::loopback_proxy {
    std::function<void(network::session_limit_values&)> shorten;

    explicit proxy(std::function<void(network::session_limit_values&)> limits)
        : loopback_proxy("ostrany-limits"), shorten(std::move(limits)) {
        services.connector = ostrany::test::system_trust_connector(services.openssl);  // or plain origins only
        listen([this](const strand_ptr& strand, const socket_ptr& socket) {
            auto session = network::make_plain_session(ios, strand, services);
            shorten(session->session->services().limits);
            session->start(socket);
        });
        run();
    }
    ~proxy() { stop(); }
    std::vector<network::flow> flows(std::size_t n) {
        ostrany::test::wait_until([&] { return history->flows().size() >= n; });
        return history->flows();
    }
};

// A blocking browser socket with a receive time-out.
class browser {
public:
    explicit browser(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    }
    ~browser() { ::close(fd_); }
    void send(const std::string& s) { ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
    void shutdown_send() { ::shutdown(fd_, SHUT_WR); }
    // Reads until the peer ends the connection or `limit` passes; `ended` tells which.
    std::string read_all(std::chrono::milliseconds limit, std::size_t enough = SIZE_MAX) {
        std::string got;
        const auto until = clock_type::now() + limit;
        ended = false;
        while (clock_type::now() < until && got.size() < enough) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock_type::now());
            timeval tv{static_cast<long>(left.count() / 1000), static_cast<long>((left.count() % 1000) * 1000 + 1000)};
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            char buf[65536];
            const auto n = ::recv(fd_, buf, sizeof buf, 0);
            if (n > 0) {
                got.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                ended = true;
                break;
            }
        }
        return got;
    }
    // Reads one response head and its Content-Length body.
    std::string read_response(std::chrono::milliseconds limit = 5000ms) {
        std::string got = read_all(limit, 1);
        while (!ended && got.find("\r\n\r\n") == std::string::npos) got += read_all(limit, 1);
        const auto end = got.find("\r\n\r\n");
        if (end == std::string::npos) return got;
        const auto at = got.find("\r\nContent-Length: ");
        const std::size_t want = at == std::string::npos || at > end ? 0 : std::stoul(got.substr(at + 18));
        while (!ended && got.size() < end + 4 + want) got += read_all(limit, end + 4 + want - got.size());
        return got;
    }
    bool ended = false;
    int fd_;
};

// An origin on loopback that answers every request with `answer` (nothing at all when empty) and
// keeps its connections until the test ends.
class origin {
public:
    explicit origin(std::string answer, int backlog = SOMAXCONN) : answer_(std::move(answer)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(fd_, backlog);
    }
    ~origin() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        if (acceptor_.joinable()) acceptor_.join();
        ::close(fd_);
        for (auto& t : talkers_) t.join();
        for (int c : fillers_) ::close(c);
    }
    void serve() {
        acceptor_ = std::thread([this] {
            for (;;) {
                const int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0 || stop_) {
                    if (c >= 0) ::close(c);
                    return;
                }
                talkers_.emplace_back([this, c] { talk(c); });
            }
        });
    }
    // Fills the accept queue of a listener that never accepts: later connects get no answer at all.
    void play_dead() {
        for (int i = 0; i < 8; ++i) {
            const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port_);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fillers_.push_back(c);
        }
        std::this_thread::sleep_for(100ms);
    }
    std::uint16_t port() const { return port_; }

private:
    void talk(int c) {
        timeval tv{0, 100'000};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        std::string in;
        char buf[4096];
        bool peer_done = false;
        while (!stop_) {
            if (peer_done) {
                // A silent origin keeps its side open after the proxy's side ended.
                std::this_thread::sleep_for(20ms);
                continue;
            }
            const auto n = ::recv(c, buf, sizeof buf, 0);
            if (n == 0 && answer_.empty()) peer_done = true;
            if (n == 0 && !answer_.empty()) break;
            if (n <= 0) continue;
            in.append(buf, static_cast<std::size_t>(n));
            if (answer_.empty() || in.find("\r\n\r\n") == std::string::npos) continue;
            in.clear();
            for (std::size_t off = 0; off < answer_.size() && !stop_;) {
                const auto w = ::send(c, answer_.data() + off, answer_.size() - off, MSG_NOSIGNAL);
                if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
                if (w <= 0) break;
                off += static_cast<std::size_t>(w);
            }
        }
        ::close(c);
    }

    std::string answer_;
    int fd_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> talkers_;  // touched by the accepting thread only until it is joined
    std::vector<int> fillers_;
};

std::string get(std::uint16_t port, const std::string& path = "/") {
    const auto host = "127.0.0.1:" + std::to_string(port);
    return "GET http://" + host + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

const std::string ok_answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

TEST(SessionLimits, AConnectionThatNeverSendsAHeadIsClosedQuietly) {
    proxy p([](auto& l) { l.first_request_head = 300ms; });
    browser b(p.port());
    const auto start = clock_type::now();
    EXPECT_EQ(b.read_all(5000ms), "");
    EXPECT_TRUE(b.ended);
    EXPECT_LT(clock_type::now() - start, 3s);
    EXPECT_TRUE(p.history->flows().empty());
}

TEST(SessionLimits, AHeadThatTricklesInIsCutOffWhenItsTimeIsUp) {
    proxy p([](auto& l) { l.started_head = 400ms; });
    browser b(p.port());
    const auto start = clock_type::now();
    b.send("GET http://a.invalid/ HTTP/1.1\r\n");
    std::string got;
    for (int i = 0; i < 40 && !b.ended; ++i) {
        b.send("X");  // every byte is progress, yet the head must be complete in time
        got += b.read_all(100ms);
    }
    EXPECT_EQ(got, "");
    EXPECT_TRUE(b.ended);
    EXPECT_LT(clock_type::now() - start, 3s);
    const auto flows = p.flows(1);
    ASSERT_EQ(flows.size(), 1u);
    EXPECT_FALSE(flows[0].request);
}

TEST(SessionLimits, AnOversizedHeadGetsTheBadRequestPage) {
    proxy p([](auto& l) { l.request_head_max = 1024; });
    browser b(p.port());
    b.send("GET http://a.invalid/ HTTP/1.1\r\nHost: a.invalid\r\nX-Filler: " + std::string(2000, 'x') + "\r\n\r\n");
    const auto reply = b.read_all(5000ms);
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_THAT(reply, HasSubstr("The request head is larger than 1024 bytes."));
    EXPECT_TRUE(b.ended);
}

TEST(SessionLimits, AnIdleKeptConnectionIsClosed) {
    origin o(ok_answer);
    o.serve();
    proxy p([](auto& l) { l.keep_alive_idle = 300ms; });
    browser b(p.port());
    b.send(get(o.port()));
    const auto reply = b.read_response();
    ASSERT_THAT(reply, StartsWith("HTTP/1.1 200"));
    const auto start = clock_type::now();
    EXPECT_EQ(b.read_all(5000ms), "");
    EXPECT_TRUE(b.ended);
    EXPECT_LT(clock_type::now() - start, 3s);
    EXPECT_GT(clock_type::now() - start, 200ms);
}

TEST(SessionLimits, ARequestBodyThatStopsComingEndsTheConnection) {
    origin o(ok_answer);
    o.serve();
    proxy p([](auto& l) { l.body_inactivity = 300ms; });
    browser b(p.port());
    const auto host = "127.0.0.1:" + std::to_string(o.port());
    b.send("POST http://" + host + "/ HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 100\r\n\r\nabc");
    const auto start = clock_type::now();
    const auto reply = b.read_all(5000ms);
    EXPECT_TRUE(b.ended);
    EXPECT_LT(clock_type::now() - start, 3s);
    EXPECT_THAT(reply, testing::Not(StartsWith("HTTP/1.1 200")));
}

TEST(SessionLimits, ASilentOriginGetsTheGatewayTimeoutPage) {
    origin o("");  // reads the request, never answers
    o.serve();
    proxy p([](auto& l) { l.response_head = 400ms; });
    browser b(p.port());
    b.send(get(o.port()));
    const auto start = clock_type::now();
    const auto reply = b.read_all(5000ms);
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 504 "));
    EXPECT_LT(clock_type::now() - start, 3s);
}

TEST(SessionLimits, ADeadAddressGetsTheGatewayTimeoutPageWithinTheConnectBudget) {
    origin o("", 0);
    o.play_dead();
    proxy p([](auto& l) {
        l.connect_batch = 200ms;
        l.connect_total = 600ms;
    });
    browser b(p.port());
    b.send(get(o.port()));
    const auto start = clock_type::now();
    const auto reply = b.read_all(8000ms);
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 504 "));
    EXPECT_LT(clock_type::now() - start, 4s);
}

TEST(SessionLimits, AnOversizedResponseHeadGetsTheBadGatewayPage) {
    origin o("HTTP/1.1 200 OK\r\nX-Filler: " + std::string(4000, 'y') + "\r\nContent-Length: 2\r\n\r\nok");
    o.serve();
    proxy p([](auto& l) { l.response_head_max = 1024; });
    browser b(p.port());
    b.send(get(o.port()));
    const auto reply = b.read_all(5000ms);
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 502 "));
}

TEST(SessionLimits, AnOriginThatStopsInTheBodyEndsTheTransfer) {
    origin o("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly a part");
    o.serve();
    proxy p([](auto& l) { l.response_body_inactivity = 300ms; });
    browser b(p.port());
    b.send(get(o.port()));
    const auto start = clock_type::now();
    const auto reply = b.read_all(5000ms);
    EXPECT_TRUE(b.ended);
    EXPECT_LT(clock_type::now() - start, 3s);
    EXPECT_LT(reply.size(), 1000u);  // the browser never sees a complete body
}

TEST(SessionLimits, AReaderThatStopsReadingIsLetGo) {
    const std::size_t size = 64u << 20;  // more than the socket buffers between the two hold
    origin o("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + std::string(size, 'z'));
    o.serve();
    proxy p([](auto& l) { l.write_progress = 400ms; });
    browser b(p.port());
    int small = 4096;
    ::setsockopt(b.fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    b.send(get(o.port()));
    const auto first = b.read_all(5000ms, 1);
    ASSERT_THAT(first, StartsWith("HTTP/1.1 200"));
    // The browser reads no more: the session gives up on it and ends, with the body unsent.
    const auto start = clock_type::now();
    const auto flows = p.flows(1);
    ASSERT_EQ(flows.size(), 1u);
    EXPECT_LT(clock_type::now() - start, 4s);
    EXPECT_LT(flows[0].meta.cwritten, size);
    EXPECT_GT(flows[0].meta.oread, 0u);
}

TEST(SessionLimits, AnIdleTunnelIsClosed) {
    origin o("");
    o.serve();
    for (const bool half_closed : {false, true}) {
        SCOPED_TRACE(half_closed ? "browser finished sending" : "both idle");
        proxy p([](auto& l) {
            l.tunnel_idle = 400ms;
            l.tunnel_half_closed = 400ms;
        });
        browser b(p.port());
        const auto host = "127.0.0.1:" + std::to_string(o.port());
        b.send("CONNECT " + host + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
        const auto reply = b.read_all(2000ms, 1);
        auto head = reply;
        while (!b.ended && head.find("\r\n\r\n") == std::string::npos) head += b.read_all(2000ms, 1);
        ASSERT_THAT(head, StartsWith("HTTP/1.1 200 "));
        if (half_closed) b.shutdown_send();
        const auto start = clock_type::now();
        b.read_all(5000ms);
        EXPECT_TRUE(b.ended);
        EXPECT_LT(clock_type::now() - start, 3s);
        EXPECT_GT(clock_type::now() - start, 300ms);
    }
}

}  // namespace

namespace {

using ostrany::test::random_bytes;
using ostrany::test::sha256_of;

// The data of a chunked body (no extensions, no trailer fields); throws on bad framing.
std::string dechunk(const std::string& body) {
    std::string out;
    std::size_t at = 0;
    for (;;) {
        const auto eol = body.find("\r\n", at);
        if (eol == std::string::npos) throw std::runtime_error("no chunk size line");
        const auto size = std::stoul(body.substr(at, eol - at), nullptr, 16);
        at = eol + 2;
        if (size == 0) return out;
        if (body.compare(at + size, 2, "\r\n") != 0) throw std::runtime_error("chunk not followed by CR LF");
        out.append(body, at, size);
        at += size + 2;
    }
}

}  // namespace

TEST(SessionLimits, LargeBodiesArriveWholeWithExactCounts) {
    // Many times the 64 KiB a pump reads at once, and not a multiple of it.
    const std::string body = random_bytes((6u << 20) + 12345, 7);
    struct row {
        const char* name;
        std::string answer;
    };
    std::string chunked;
    for (std::size_t off = 0; off < body.size(); off += 100000) {
        const auto piece = body.substr(off, 100000);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        chunked += size + piece + "\r\n";
    }
    chunked += "0\r\n\r\n";
    const row rows[] = {
        {"fixed", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        origin o(r.answer);
        o.serve();
        proxy p([](auto&) {});
        browser b(p.port());
        b.send(get(o.port()));
        std::string got;
        std::size_t head_end = std::string::npos;
        const auto until = clock_type::now() + 20s;
        while (clock_type::now() < until) {
            got += b.read_all(2000ms, 1);
            if (b.ended) break;
            head_end = got.find("\r\n\r\n");
            if (head_end == std::string::npos) continue;
            const bool is_chunked = got.find("Transfer-Encoding: chunked") < head_end;
            if (!is_chunked && got.size() >= head_end + 4 + body.size()) break;
            if (is_chunked && got.size() >= 5 && got.compare(got.size() - 5, 5, "0\r\n\r\n") == 0) break;
        }
        ASSERT_NE(head_end, std::string::npos);
        const bool is_chunked = got.find("Transfer-Encoding: chunked") < head_end;
        const std::string data = is_chunked ? dechunk(got.substr(head_end + 4)) : got.substr(head_end + 4);
        EXPECT_EQ(data.size(), body.size());
        EXPECT_TRUE(sha256_of(data) == sha256_of(body));
        b.shutdown_send();
        const auto flows = p.flows(1);
        ASSERT_EQ(flows.size(), 1u);
        EXPECT_EQ(flows[0].meta.cwritten, got.size());
        EXPECT_EQ(flows[0].meta.oread, r.answer.size());
    }
}
