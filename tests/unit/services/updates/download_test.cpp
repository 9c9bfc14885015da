#include "services/updates/runners/download.hpp"

#include <gtest/gtest.h>

#include "loopback_server.hpp"
#include "temp_tree.hpp"
#include "updates/capture_log.hpp"

namespace {

using services_test::loopback_server;
using services_test::read_file;
using services_test::temp_tree;
using updates_test::capture_log;

// Every log line and the error of a download name the URL only with its secrets masked, on success
// and on failure alike.
TEST(UpdaterClient, SecretsAreMaskedInEveryLineAndError) {
    loopback_server server([](int fd) {
        const auto head = loopback_server::read_head(fd);
        const bool missing = head.find("/missing") != std::string::npos;
        const std::string body = missing ? "<html>gone</html>" : "data";
        loopback_server::write_all(fd, std::string(missing ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 200 OK") +
                                           "\r\nContent-Length: " + std::to_string(body.size()) +
                                           "\r\nConnection: close\r\n\r\n" + body);
    });
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    const struct {
        std::string url;
        std::string shown;
        bool ok;
    } cases[] = {
        {"http://op:Pw1secret@" + host + "/f", "http://op:*** masked ***@" + host + "/f", true},
        {"http://" + host + "/f?token=Tk1secret", "http://" + host + "/f?token=*** masked ***", true},
        {"http://" + host + "/f?a=1secret&key=2secret#top", "http://" + host + "/f?a=*** masked ***&key=*** masked ***#top",
         true},
        {"http://op@" + host + "/f?Tk1secret", "http://op@" + host + "/f?*** masked ***", true},
        {"http://op:Pw1secret@" + host + "/missing?token=Tk1secret",
         "http://op:*** masked ***@" + host + "/missing?token=*** masked ***", false},
        {"http://op:Pw1secret@127.0.0.1:1/f?token=Tk1secret", "http://op:*** masked ***@127.0.0.1:1/f?token=*** masked ***",
         false},
    };
    temp_tree t;
    const auto path = t.path("out");
    for (const auto& c : cases) {
        capture_log log;
        const auto e = runners::Client().Download(c.url, path);
        const auto lines = log.lines();
        EXPECT_EQ(static_cast<bool>(e), !c.ok) << c.url << ": " << e.text();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], "downloading remote URL '" + c.shown + "' to local file '" + path + "'");
        EXPECT_EQ(e.text().find("secret"), std::string::npos) << e.text();
        for (const auto& l : lines) EXPECT_EQ(l.find("secret"), std::string::npos) << l;
        if (c.ok) {
            EXPECT_EQ(lines.back(), "file '" + path + "' was downloaded successfully from URL '" + c.shown + "'");
            EXPECT_EQ(read_file(path), "data");
        }
    }
}

TEST(UpdaterClient, TheBodyIsKeptWhateverTheStatus) {
    loopback_server server([](int fd) {
        loopback_server::read_head(fd);
        loopback_server::write_all(fd, "HTTP/1.1 503 Busy\r\nContent-Length: 9\r\nConnection: close\r\n\r\ntry later");
    });
    temp_tree t;
    const auto path = t.write("out", "an older and longer file");
    capture_log log;
    const auto e = runners::Client().Download(server.url("/x"), path);
    EXPECT_EQ(e.text(), "HTTP response code invalid (503 instead of 200) , see more info in '" + path + "'");
    EXPECT_EQ(read_file(path), "try later");
    EXPECT_EQ(log.lines().back(), "analyzing HTTP response code...");
}

TEST(UpdaterClient, ABodyCutShortIsAnError) {
    loopback_server server([](int fd) {
        loopback_server::read_head(fd);
        loopback_server::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nonly this");
    });
    temp_tree t;
    capture_log log;
    const auto e = runners::Client().Download(server.url("/x"), t.path("out"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text().rfind("GET " + server.url("/x") + ": ", 0), 0u) << e.text();
    for (const auto& l : log.lines()) EXPECT_NE(l.rfind("file '", 0), 0u) << l;
}

}  // namespace
