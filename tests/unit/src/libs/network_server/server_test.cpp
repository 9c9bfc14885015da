#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "libs/network_server/server.hpp"
#include "libs/network_session/session.hpp"
#include "tests/unit/support/error_of.hpp"
#include "tests/unit/support/service_bundle.hpp"
#include "tests/unit/support/tls_material.hpp"
#include "tests/unit/support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ostrany::test::error_of;
using testing::EndsWith;
using namespace std::chrono_literals;

struct scratch {
    std::filesystem::path path;
    scratch() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "ostrany-server-XXXXXX").string();
        path = ostrany::test::made_temp_folder(tmpl.data());
    }
    ~scratch() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// A loopback port nothing listens on at the moment.
std::uint16_t free_port() {
    asio::io_context ios;
    tcp::acceptor a(ios, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

bool can_bind(std::uint16_t port) {
    asio::io_context ios;
    tcp::acceptor a(ios);
    boost::system::error_code ec;
    a.open(tcp::v4(), ec);
    a.set_option(tcp::acceptor::reuse_address(true), ec);
    a.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    return !ec;
}

network::listener_config listener(std::int32_t type, std::uint16_t port) {
    network::listener_config c;
    c.type = type;
    c.address = "127.0.0.1";
    c.port = std::to_string(port);
    c.origin.verify = "certmgr";
    c.origin.trusted_bundle = OSTRANY_SOURCE_DIR "/src.res/opt/ostrany/var/spool/ccadb/ccadb.pem";
    c.origin.intermediates = OSTRANY_SOURCE_DIR "/src.res/opt/ostrany/var/spool/ccadb_intermediate";
    static const auto decryption_ca = ostrany::test::make_authority("Server Test Decryption CA");
    c.decryption.ca.pem = decryption_ca.both();
    if (type == 1) {
        static const auto ca = ostrany::test::make_authority("Server Test CA");
        static const auto leaf = ostrany::test::make_leaf(ca, "localhost", false);
        c.certificate = leaf.both();
    }
    return c;
}

std::string reply_of(std::uint16_t port) {
    asio::io_context ios;
    tcp::socket s(ios);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(s, asio::buffer(std::string("GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n")));
    std::string got;
    boost::system::error_code ec;
    char buf[1024];
    while (!ec) got.append(buf, s.read_some(asio::buffer(buf), ec));
    return got;
}

TEST(ServerFactory, ChecksTheSettingsAndTheServicesInOrder) {
    scratch dir;
    const auto bundle = ostrany::test::service_bundle(dir.path.string());
    network::server_config config;
    EXPECT_THAT(error_of([&] { network::server_factory::instance(config, bundle); }),
                EndsWith("listener configuration is empty"));
    EXPECT_THAT(error_of([&] { network::server_factory::instance(config, bundle); }),
                testing::StartsWith("src/libs/network_server/factory("));
    config.listeners.push_back(listener(0, free_port()));
    const std::pair<std::function<void(network::services&)>, const char*> cases[] = {
        {[](auto& s) { s.filter.reset(); }, "filter is empty"},
        {[](auto& s) { s.history.reset(); }, "history is empty"},
        {[](auto& s) { s.resolver.reset(); }, "resolver is empty"},
        {[](auto& s) { s.authenticator.reset(); }, "authenticator is empty"},
        {[](auto& s) { s.responder.reset(); }, "responder is empty"},
        {[](auto& s) { s.limiter.reset(); }, "limiter is empty"},
        {[](auto& s) { s.throttler.reset(); }, "throttler is empty"},
        {[](auto& s) { s.workers.reset(); }, "workers is empty"},
        {[](auto& s) { s.lookups.reset(); }, "lookups is empty"},
        {[](auto& s) { s.throttler.reset(); s.filter.reset(); }, "filter is empty"},
    };
    for (const auto& [strip, text] : cases) {
        auto b = bundle;
        strip(b);
        EXPECT_THAT(error_of([&] { network::server_factory::instance(config, b); }), EndsWith(text));
    }
}

TEST(Server, ServesEveryListenerAndReleasesThePortsAtStop) {
    scratch dir;
    const auto plain = free_port(), secure = free_port();
    network::server_config config;
    config.listeners = {listener(0, plain), listener(1, secure)};
    config.threads = 3;
    auto server = network::server_factory::instance(config, ostrany::test::service_bundle(dir.path.string()));
    EXPECT_THAT(reply_of(plain), testing::StartsWith("HTTP/1.1 504 Gateway Timeout\r\nX-Ostrany-Version: 4.9\r\n"));
    EXPECT_FALSE(can_bind(plain));
    EXPECT_FALSE(can_bind(secure));

    // A browser that keeps its connection open without a word does not hold the stop up.
    asio::io_context ios;
    tcp::socket idle(ios);
    idle.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), plain));
    std::this_thread::sleep_for(100ms);  // accepted and waiting for its head
    server.reset();
    EXPECT_TRUE(can_bind(plain));
    EXPECT_TRUE(can_bind(secure));
    // Its connection was closed with the server.
    char byte;
    boost::system::error_code ec;
    idle.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();

    // A restart binds the same ports at once.
    server = network::server_factory::instance(config, ostrany::test::service_bundle(dir.path.string()));
    EXPECT_THAT(reply_of(plain), testing::StartsWith("HTTP/1.1 504 Gateway Timeout\r\nX-Ostrany-Version: 4.9\r\n"));
}

TEST(Server, AFailedListenerReleasesTheOnesBuiltBeforeIt) {
    scratch dir;
    const auto plain = free_port();
    network::server_config config;
    auto bad = listener(0, free_port());
    bad.origin.verify = "none";
    config.listeners = {listener(0, plain), bad};
    EXPECT_EQ(error_of([&] { network::server_factory::instance(config, ostrany::test::service_bundle(dir.path.string())); }),
              "unknown or invalid origin verify mode: none");
    EXPECT_TRUE(can_bind(plain));
}

}  // namespace
