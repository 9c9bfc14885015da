// The libcurl layer against plain loopback servers that answer, stall, redirect and read uploads.
#include "services/utility/http.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "loopback_server.hpp"
#include "temp_tree.hpp"

namespace {

using namespace std::chrono_literals;
using services_test::loopback_server;
namespace http = utility::http;

// libcurl honours the proxy variables: the loopback peers are always asked directly.
const services_test::scoped_env direct("no_proxy", std::string("127.0.0.1,::1,localhost"));

std::string answer(const std::string& body, const std::string& extra = "") {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

// A profile short enough for a test.
http::profile quick() {
    http::profile p = http::profile::standard();
    p.connect = 2s;
    p.total = 1500ms;
    return p;
}

TEST(MaskUrl, PasswordsAndEveryQueryValueAreMasked) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://host/a/b", "https://host/a/b"},
        {"https://user:secret@host:8443/p?key=abc&x=1#frag",
         "https://user:*** masked ***@host:8443/p?key=*** masked ***&x=*** masked ***#frag"},
        {"http://user@host/?token", "http://user@host/?*** masked ***"},
        {"http://host/p?a=&b=2", "http://host/p?a=*** masked ***&b=*** masked ***"},
        {"http://host/p?", "http://host/p?"},
        {"http://u:p@w@host/", "http://u:*** masked ***@host/"},
        {"/relative?q=1", "/relative?q=*** masked ***"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(http::mask_url(in), out) << in;
}

TEST(HttpLayer, GetAnswersIntoMemoryAndReusesItsConnection) {
    loopback_server server([](int fd) {
        for (int i = 0; i < 2; ++i) {
            const auto head = loopback_server::read_head(fd);
            if (head.empty()) return;
            loopback_server::write_all(fd, answer(head.substr(0, head.find(' ')) + " seen", "X-Test: one\r\n"));
        }
    });
    http::handle h;
    for (int i = 0; i < 2; ++i) {
        http::request r;
        r.url = server.url("/x");
        http::response out;
        const auto e = h.perform(r, out);
        ASSERT_FALSE(e) << e.text();
        EXPECT_EQ(out.status, 200);
        EXPECT_EQ(out.body, "GET seen");
        EXPECT_EQ(out.header("x-test"), "one");
    }
    EXPECT_EQ(server.accepted(), 1);
}

TEST(HttpLayer, ANotKeptConnectionIsClosedAfterTheAnswer) {
    loopback_server server([](int fd) {
        while (!loopback_server::read_head(fd).empty()) loopback_server::write_all(fd, answer("ok"));
    });
    http::handle h;
    for (int i = 0; i < 2; ++i) {
        http::request r;
        r.url = server.url();
        r.keep_connection = false;
        http::response out;
        ASSERT_FALSE(h.perform(r, out));
    }
    EXPECT_EQ(server.accepted(), 2);
}

TEST(HttpLayer, AnAnswerOverTheCapIsAnError) {
    loopback_server server([](int fd) {
        loopback_server::read_head(fd);
        loopback_server::write_all(fd, answer(std::string(100000, 'a')));
    });
    http::handle h;
    http::request r;
    r.url = server.url("/big?key=s3cr3t");
    r.answer_cap = 4096;
    http::response out;
    const auto e = h.perform(r, out);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "GET " + server.url("/big?key=*** masked ***") + ": answer larger than 4096 bytes");
    r.answer_cap = 100000;
    EXPECT_FALSE(h.perform(r, out));
    EXPECT_EQ(out.body.size(), 100000u);
}

TEST(HttpLayer, AStallingServerIsCutOffAtTheTotalTimeOut) {
    loopback_server server([](int fd) {
        loopback_server::read_head(fd);
        loopback_server::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab");
        char c;
        while (::read(fd, &c, 1) > 0) {
        }
    });
    http::handle h;
    http::request r;
    r.url = server.url();
    r.limits = quick();
    http::response out;
    const auto start = std::chrono::steady_clock::now();
    const auto e = h.perform(r, out);
    ASSERT_TRUE(e);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_NE(e.text().find("timed out"), std::string::npos) << e.text();
}

TEST(HttpLayer, ABodyWithoutLengthStopsAtTheCapByTheBytesWritten) {
    // Without a Content-Length the body runs until the server closes: here, never.
    loopback_server server([](int fd) {
        loopback_server::read_head(fd);
        loopback_server::write_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
        const std::string chunk(16384, 'x');
        for (int i = 0; i < 4096; ++i) {
            if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) return;
        }
    });
    services_test::temp_tree tmp;
    for (const std::uint64_t cap : {std::uint64_t(100000), std::uint64_t(1) << 20}) {
        const int fd = ::open(tmp.path("file").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        http::handle h;
        http::request r;
        r.url = server.url("/endless");
        r.limits = http::profile::download();
        r.download_cap = cap;
        http::response out;
        const auto e = h.download(r, fd, out);
        ::close(fd);
        ASSERT_TRUE(e) << cap;
        EXPECT_EQ(e.text(), "GET " + r.url + ": body longer than " + std::to_string(cap) + " bytes");
        EXPECT_LE(services_test::read_file(tmp.path("file")).size(), cap);
    }
}

TEST(HttpLayer, ADownloadSlowerThanTheLowSpeedLimitIsAborted) {
    loopback_server server([](int fd) {
        loopback_server::read_head(fd);
        loopback_server::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nab");
        char c;
        while (::read(fd, &c, 1) > 0) {
        }
    });
    services_test::temp_tree tmp;
    const int fd = ::open(tmp.path("file").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    http::handle h;
    http::request r;
    r.url = server.url("/file");
    r.limits = http::profile::download();
    EXPECT_EQ(r.limits.total.count(), 0);  // downloads have no cap on the whole transfer
    r.limits.low_speed_time = 1s;
    http::response out;
    const auto e = h.download(r, fd, out);
    ::close(fd);
    ASSERT_TRUE(e);
    EXPECT_NE(e.text().find("too slow"), std::string::npos) << e.text();
    EXPECT_EQ(services_test::read_file(tmp.path("file")), "ab");
}

TEST(HttpLayer, ADownloadIsStreamedIntoTheFile) {
    const std::string body(300000, 'z');
    loopback_server server([&](int fd) {
        loopback_server::read_head(fd);
        loopback_server::write_all(fd, answer(body));
    });
    services_test::temp_tree tmp;
    const int fd = ::open(tmp.path("file").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    http::handle h;
    http::request r;
    r.url = server.url();
    r.limits = http::profile::download();
    r.answer_cap = 10;  // the memory cap does not apply to a file
    http::response out;
    const auto e = h.download(r, fd, out);
    ::close(fd);
    ASSERT_FALSE(e) << e.text();
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(services_test::read_file(tmp.path("file")), body);
}

TEST(HttpLayer, RedirectsStopAfterTen) {
    loopback_server server([](int fd) {
        while (true) {
            const auto head = loopback_server::read_head(fd);
            if (head.empty()) return;
            loopback_server::write_all(fd, "HTTP/1.1 302 Found\r\nLocation: /again?pw=x\r\nContent-Length: 0\r\n\r\n");
        }
    });
    http::handle h;
    http::request r;
    r.url = server.url();
    http::response out;
    const auto e = h.perform(r, out);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "GET " + server.url() + ": stopped after 10 redirects");
}

TEST(HttpLayer, RedirectsFollowOnlyHttpAndHttps) {
    int hits = 0;
    loopback_server server([&](int fd) {
        const auto head = loopback_server::read_head(fd);
        ++hits;
        if (head.find("GET /final") == 0) {
            loopback_server::write_all(fd, answer("final"));
        } else if (head.find("GET /to-file") == 0) {
            loopback_server::write_all(fd, "HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\n\r\n");
        } else {
            loopback_server::write_all(fd, "HTTP/1.1 301 Moved\r\nLocation: /final\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
        }
    });
    http::handle h;
    http::request r;
    r.url = server.url("/start");
    http::response out;
    ASSERT_FALSE(h.perform(r, out));
    EXPECT_EQ(out.body, "final");
    r.url = server.url("/to-file");
    EXPECT_TRUE(h.perform(r, out));
    r.url = "file:///etc/passwd";
    const auto e = h.perform(r, out);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text().rfind("GET file:///etc/passwd: ", 0), 0u) << e.text();
}

TEST(HttpLayer, UploadsThroughAReadCallbackAndPostBodies) {
    loopback_server server([](int fd) {
        while (true) {
            const auto head = loopback_server::read_head(fd);
            if (head.empty()) return;
            std::string body;
            if (head.find("chunked") != std::string::npos) {
                // Chunk sizes in hexadecimal, then the data; a zero chunk ends it.
                while (true) {
                    std::string size_line;
                    char c;
                    while (size_line.find("\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) size_line += c;
                    const auto n = std::stoul(size_line, nullptr, 16);
                    body += loopback_server::read_exact(fd, n + 2).substr(0, n);
                    if (n == 0) break;
                }
            } else {
                const auto at = head.find("Content-Length: ");
                body = loopback_server::read_exact(fd, std::stoul(head.substr(at + 16)));
            }
            loopback_server::write_all(fd, answer(head.substr(0, head.find(' ')) + ":" + body));
        }
    });
    http::handle h;
    http::request r;
    r.method = "POST";
    r.url = server.url();
    r.body = "plain body";
    r.headers = {"Content-Type: text/plain"};
    http::response out;
    ASSERT_FALSE(h.perform(r, out));
    EXPECT_EQ(out.body, "POST:plain body");

    std::string source(70000, 'q');
    std::size_t offset = 0;
    r.body.clear();
    r.reader = [&](char* buf, std::size_t n) {
        const std::size_t take = std::min(n, source.size() - offset);
        source.copy(buf, take, offset);
        offset += take;
        return take;
    };
    ASSERT_FALSE(h.perform(r, out));
    EXPECT_EQ(out.body, "POST:" + source);
    offset = 0;
    r.upload_size = static_cast<std::int64_t>(source.size());
    ASSERT_FALSE(h.perform(r, out));
    EXPECT_EQ(out.body, "POST:" + source);
}

TEST(HttpLayer, ErrorTextsNeverCarryCredentialsHeadersOrBodies) {
    // A port with nothing listening: bind one and close it again.
    int port;
    { loopback_server gone([](int) {}); port = gone.port(); }
    http::handle h;
    http::request r;
    r.method = "POST";
    r.url = "http://admin:hunter2@127.0.0.1:" + std::to_string(port) + "/api?key=AKIA123&user=bob";
    r.headers = {"Authorization: Bearer tok-999"};
    r.body = "body-secret";
    r.limits = quick();
    http::response out;
    const auto e = h.perform(r, out);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text().rfind("POST http://admin:*** masked ***@127.0.0.1:" + std::to_string(port) +
                                 "/api?key=*** masked ***&user=*** masked ***: ", 0), 0u) << e.text();
    for (const char* secret : {"hunter2", "AKIA123", "bob", "tok-999", "body-secret"})
        EXPECT_EQ(e.text().find(secret), std::string::npos) << secret;
}

}  // namespace
