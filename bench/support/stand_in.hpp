#pragma once
// A loopback HTTP stand-in for client benchmarks: one exchange per connection. It reads the head and
// its Content-Length body, writes one fixed answer and closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

namespace bench {

class stand_in {
public:
    explicit stand_in(std::string answer) : answer_(std::move(answer)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 128);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~stand_in() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    stand_in(const stand_in&) = delete;
    stand_in& operator=(const stand_in&) = delete;

    // A 200 answer carrying `body` as JSON.
    static std::string json_answer(const std::string& body) {
        return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    std::uint16_t port = 0;

private:
    void serve() {
        std::string data;
        char buf[4096];
        for (;;) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            data.clear();
            std::size_t want = std::string::npos;
            while (want == std::string::npos || data.size() < want) {
                const auto n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                data.append(buf, static_cast<std::size_t>(n));
                if (want == std::string::npos) {
                    const auto end = data.find("\r\n\r\n");
                    if (end == std::string::npos) continue;
                    std::size_t length = 0;
                    auto p = data.find("ontent-Length: ");
                    if (p == std::string::npos) p = data.find("ontent-length: ");
                    if (p != std::string::npos && p < end) length = std::strtoul(data.c_str() + p + 15, nullptr, 10);
                    want = end + 4 + length;
                }
            }
            for (std::size_t off = 0; off < answer_.size();) {
                const auto n = ::send(c, answer_.data() + off, answer_.size() - off, MSG_NOSIGNAL);
                if (n <= 0) break;
                off += static_cast<std::size_t>(n);
            }
            ::close(c);
        }
    }
    std::string answer_;
    int fd_ = -1;
    std::thread thread_;
};

}  // namespace bench
