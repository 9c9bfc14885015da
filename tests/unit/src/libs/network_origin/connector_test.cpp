// Set-up of the origin connector: the existence checks, the verification modes and the TLS options.
#include <gtest/gtest.h>

#include <filesystem>

#include <openssl/ssl.h>

#include "tests/unit/support/error_of.hpp"
#include "fixture.hpp"
#include "libs/network_origin/connector1.hpp"
#include "libs/network_origin/verification.hpp"

using namespace origin_test;
using ostrany::test::error_of;
namespace origin = network::origin;

namespace {
// The text after the source place of a proxy_error, or the whole text of another error.
std::string text_of(const std::string& what) {
    const auto at = what.find("): ");
    return at == std::string::npos ? what : what.substr(at + 3);
}

origin::connector1& native(const std::shared_ptr<origin::connector>& c) { return dynamic_cast<origin::connector1&>(*c); }
}  // namespace

TEST(connector_factory, refuses_missing_bundle_and_intermediate_folder_in_every_mode) {
    const material& m = get();
    const std::string missing_bundle = (m.dir.path() / "spool/ccadb/ccadb.pem").string();
    const std::string missing_folder = (m.dir.path() / "spool/ccadb_intermediate").string();
    const std::string a_file = m.trusted;
    struct refusal {
        std::string trusted, untrusted, text;
    };
    const std::vector<refusal> cases = {
        {"", m.untrusted, "path to trusted is empty"},
        {missing_bundle, m.untrusted,
         "failed to create origin context, the path to trusted cas does not exist or is not accessible:" + missing_bundle},
        // The bundle is checked first when both are missing.
        {missing_bundle, missing_folder,
         "failed to create origin context, the path to trusted cas does not exist or is not accessible:" + missing_bundle},
        {m.trusted, missing_folder, "failed to create origin context, the path to untrusted cas is not a folder:" + missing_folder},
        {m.trusted, a_file, "failed to create origin context, the path to untrusted cas is not a folder:" + a_file},
    };
    for (std::int32_t mode : {origin::verify_mode_winstore, origin::verify_mode_certmgr}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.text);
            auto config = config_for(mode);
            config.trusted = c.trusted;
            config.untrusted = c.untrusted;
            const std::string what = error_of([&] { connector_for(config); });
            EXPECT_EQ(text_of(what), c.text);
            EXPECT_NE(what.find("src/libs/network_origin/factory("), std::string::npos) << what;
        }
    }
}

TEST(connector_factory, refuses_the_obsolete_and_unknown_modes) {
    EXPECT_EQ(text_of(error_of([] { connector_for(origin::verify_mode_openssl_default); })),
              "verify_mode_openssl_default is obsolete now");
    EXPECT_EQ(text_of(error_of([] { connector_for(7); })), "unknown paramter verify_mode_x : 7");
    // A bundle that cannot be loaded fails before the obsolete-mode refusal.
    auto config = config_for(origin::verify_mode_openssl_default);
    config.trusted = get().dir.write("garbage.pem", "not a certificate").string();
    EXPECT_NE(error_of([&] { connector_for(config); }).find("load_verify_file"), std::string::npos);
}

TEST(connector_factory, refuses_cipher_texts_the_library_refuses) {
    auto config = config_for(origin::verify_mode_certmgr);
    config.cipher_list = "NO-SUCH-CIPHER";
    EXPECT_EQ(text_of(error_of([&] { connector_for(config); })),
              "SSL_CTX_set_cipher_list failed when trying to set: NO-SUCH-CIPHER");
    config.cipher_list.clear();
    config.cipher_suites = "TLS_NO_SUCH_SUITE";
    EXPECT_EQ(text_of(error_of([&] { connector_for(config); })),
              "SSL_CTX_set_ciphersuites failed when trying to set: TLS_NO_SUCH_SUITE");
}

TEST(connector_factory, minimum_protocol_text_sets_options_and_a_real_floor) {
    struct row {
        std::string text;
        std::uint64_t options;
        long floor;
    };
    const std::vector<row> rows = {
        {"no_sslv3", 0x82000850, TLS1_VERSION},   {"", 0x82000850, TLS1_VERSION},
        {"No_tlsv1", 0x82000850, TLS1_VERSION},   {"no_tlsv1", 0x84000850, TLS1_1_VERSION},
        {"no_tlsv1_1", 0x90000850, TLS1_2_VERSION}, {"no_tlsv1_2", 0x88000850, TLS1_3_VERSION},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        auto config = config_for(origin::verify_mode_winstore);
        config.min_proto = r.text;
        auto c = connector_for(config);
        SSL_CTX* ctx = native(c).native_handle();
        const std::uint64_t protocol_bits = SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2 |
                                            SSL_OP_NO_TLSv1_3 | SSL_OP_ALL | SSL_OP_LEGACY_SERVER_CONNECT;
        EXPECT_EQ(SSL_CTX_get_options(ctx) & protocol_bits, r.options);
        EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), r.floor);
    }
    auto config = config_for(origin::verify_mode_winstore);
    config.allow_legacy = true;
    auto c = connector_for(config);
    EXPECT_NE(SSL_CTX_get_options(native(c).native_handle()) & SSL_OP_LEGACY_SERVER_CONNECT, 0u);
    EXPECT_NE(SSL_CTX_get_options(native(c).native_handle()) & SSL_OP_NO_COMPRESSION, 0u);
}

TEST(connector_factory, origins_below_the_floor_or_without_a_shared_cipher_are_refused) {
    const material& m = get();
    struct row {
        const char* what;
        std::vector<std::string> server;
        std::string min_proto, cipher_list, cipher_suites;
        bool passes;
    };
    const std::vector<row> rows = {
        {"TLS 1.2 origin, floor 1.2", {"-tls1_2"}, "no_tlsv1_1", "", "", true},
        {"TLS 1.2 origin, floor 1.3", {"-tls1_2"}, "no_tlsv1_2", "", "", false},
        {"TLS 1.3 origin, floor 1.3", {}, "no_tlsv1_2", "", "", true},
        {"TLS 1.2 cipher shared", {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"}, "", "ECDHE-ECDSA-AES128-GCM-SHA256", "", true},
        {"TLS 1.2 cipher not shared", {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"}, "", "ECDHE-ECDSA-AES256-GCM-SHA384", "", false},
        {"TLS 1.3 suite shared", {"-ciphersuites", "TLS_AES_128_GCM_SHA256"}, "", "", "TLS_AES_128_GCM_SHA256", true},
        {"TLS 1.3 suite not shared", {"-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256"}, "", "", "TLS_AES_256_GCM_SHA384", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        origin_server server(m.dir, m.valid, {&m.intermediate}, r.server);
        auto config = config_for(origin::verify_mode_certmgr);
        config.min_proto = r.min_proto;
        config.cipher_list = r.cipher_list;
        config.cipher_suites = r.cipher_suites;
        auto c = connector_for(config);
        boost::asio::io_context io;
        const auto result = handshake(io, *c, server.port(), "origin.test");
        EXPECT_EQ(!result.error, r.passes) << result.error.message();
        EXPECT_TRUE(result.reasons.empty());
    }
}

TEST(connector, hands_out_connections_only_for_a_socket) {
    auto c = connector_for(origin::verify_mode_certmgr);
    EXPECT_EQ(text_of(error_of([&] { c->make_plain(nullptr); })), "socket invalid");
    EXPECT_EQ(text_of(error_of([&] { c->make_secure(nullptr); })), "socket invalid");
    boost::asio::io_context io;
    auto socket = std::make_shared<boost::asio::ip::tcp::socket>(io);
    EXPECT_THROW(c->make(socket), std::runtime_error);
}

TEST(connector, secure_connection_takes_the_callers_socket) {
    const material& m = get();
    origin_server server(m.dir, m.valid, {&m.intermediate});
    auto c = connector_for(origin::verify_mode_certmgr);
    boost::asio::io_context io;
    auto socket = std::make_shared<boost::asio::ip::tcp::socket>(io);
    socket->connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
    auto conn = c->make_secure(socket);
    EXPECT_FALSE(socket->is_open());
    bool done = false;
    boost::system::error_code error;
    conn->handshake("origin.test", [&](const boost::system::error_code& ec) {
        error = ec;
        done = true;
    });
    io.run();
    EXPECT_TRUE(done);
    EXPECT_FALSE(error) << error.message();
}

TEST(connector, releasing_the_connector_first_leaves_connections_working) {
    const material& m = get();
    origin_server server(m.dir, m.valid, {&m.intermediate});
    auto c = connector_for(origin::verify_mode_certmgr);
    boost::asio::io_context io;
    auto socket = std::make_shared<boost::asio::ip::tcp::socket>(io);
    socket->connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
    auto conn = c->make_secure(socket);
    c.reset();
    boost::system::error_code error;
    conn->handshake("origin.test", [&](const boost::system::error_code& ec) { error = ec; });
    io.run();
    EXPECT_FALSE(error) << error.message();
    EXPECT_NE(fetch(io, *conn).find("HTTP/1.0 200 ok"), std::string::npos);
}
