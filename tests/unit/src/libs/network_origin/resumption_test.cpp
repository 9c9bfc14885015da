// Origin TLS sessions: a repeat connection to the same origin resumes the session of the last one;
// a handshake that fails keeps nothing and drops what was kept; the cache's own limits.
#include <gtest/gtest.h>

#include <thread>

#include <openssl/ssl.h>

#include "fixture.hpp"
#include "libs/network_origin/connector1.hpp"
#include "libs/network_origin/secure_conn.hpp"
#include "libs/network_origin/session_cache.hpp"

using namespace origin_test;
namespace origin = network::origin;

namespace {

bool reused(const handshake_result& r) { return static_cast<origin::secure_conn*>(r.conn.get())->session_reused(); }

std::size_t kept(const std::shared_ptr<origin::connector>& c) {
    return static_cast<origin::connector1*>(c.get())->sessions()->size();
}

}  // namespace

class resumption : public ::testing::TestWithParam<const char*> {};

TEST_P(resumption, a_repeat_connection_to_the_origin_resumes_its_session) {
    const material& m = get();
    origin_server server(m.dir, m.valid, {&m.intermediate}, {GetParam()});
    auto c = connector_for(origin::verify_mode_certmgr);
    boost::asio::io_context io;

    auto first = handshake(io, *c, server.port(), "origin.test");
    ASSERT_FALSE(first.error) << first.error.message();
    EXPECT_FALSE(reused(first));
    // TLS 1.3 sends its tickets after the handshake: the first read takes them in.
    EXPECT_NE(fetch(io, *first.conn).find("HTTP/1.0 200 ok"), std::string::npos);
    EXPECT_EQ(kept(c), 1u);
    first.conn->close();  // s_server serves one connection at a time

    auto second = handshake(io, *c, server.port(), "origin.test");
    ASSERT_FALSE(second.error) << second.error.message();
    EXPECT_TRUE(reused(second));
    EXPECT_TRUE(second.reasons.empty());
    ASSERT_TRUE(second.conn->peer_certificate());  // the imitation still has the origin's certificate
    EXPECT_NE(fetch(io, *second.conn).find("HTTP/1.0 200 ok"), std::string::npos);
    second.conn->close();

    // Another server name is another origin: nothing is offered to it.
    auto by_address = handshake(io, *c, server.port(), "127.0.0.1");
    EXPECT_TRUE(by_address.error);
    EXPECT_FALSE(reused(by_address));
}

// The usual end of an origin connection: the origin closes it after its answer, and the connection is
// freed without a close_notify of the proxy's. Its session must stay good for the next connection.
TEST_P(resumption, a_connection_freed_after_the_origin_closed_it_leaves_its_session_resumable) {
    const material& m = get();
    origin_server server(m.dir, m.valid, {&m.intermediate}, {GetParam()});
    auto c = connector_for(origin::verify_mode_winstore);
    boost::asio::io_context io;

    for (int round = 0; round < 3; ++round) {
        auto r = handshake(io, *c, server.port(), "origin.test");
        ASSERT_FALSE(r.error) << r.error.message();
        EXPECT_EQ(reused(r), round > 0) << "round " << round;
        EXPECT_NE(fetch(io, *r.conn).find("HTTP/1.0 200 ok"), std::string::npos);
        r.conn.reset();
    }
}

INSTANTIATE_TEST_SUITE_P(versions, resumption, ::testing::Values("-tls1_2", "-tls1_3"));

TEST(resumption, a_refused_certificate_keeps_no_session_and_drops_the_one_kept) {
    const material& m = get();
    auto c = connector_for(origin::verify_mode_certmgr);
    boost::asio::io_context io;
    unsigned short port = 0;
    {
        origin_server valid(m.dir, m.valid, {&m.intermediate});
        port = valid.port();
        auto r = handshake(io, *c, port, "origin.test");
        ASSERT_FALSE(r.error) << r.error.message();
        fetch(io, *r.conn);
        r.conn->close();
        ASSERT_EQ(kept(c), 1u);
    }
    // The same address and port now presents a certificate for another name: the session offered is
    // not taken (another server process), the full handshake's verification refuses it, and the
    // session goes.
    origin_server wrong(m.dir, m.wrong_name, {&m.intermediate}, {"-accept", "127.0.0.1:" + std::to_string(port)});
    ASSERT_EQ(wrong.port(), port);
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        auto r = handshake(io, *c, port, "origin.test");
        EXPECT_TRUE(r.error);
        EXPECT_FALSE(reused(r));
        EXPECT_EQ(r.reasons,
                  std::vector<std::string>{"other.test, verify_policy: policy is invalid, status: hostname mismatch"});
        EXPECT_EQ(kept(c), 0u);
        r.conn->close();
    }
}

TEST(session_cache, keeps_the_newest_sessions_and_offers_none_older_than_its_age) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(ctx, nullptr);
    auto resumable = [] {
        SSL_SESSION* s = SSL_SESSION_new();
        // A session with a master key counts as resumable.
        const unsigned char key[48] = {1};
        SSL_SESSION_set1_master_key(s, key, sizeof key);
        SSL_SESSION_set_protocol_version(s, TLS1_2_VERSION);
        const unsigned char id[32] = {2};
        SSL_SESSION_set1_id(s, id, sizeof id);
        return s;
    };
    origin::session_cache cache(2, std::chrono::milliseconds(200));
    const auto a = origin::session_cache::key("127.0.0.1", 443, "a.test");
    const auto b = origin::session_cache::key("127.0.0.1", 443, "b.test");
    const auto c = origin::session_cache::key("127.0.0.1", 444, "a.test");
    cache.put(a, resumable());
    cache.put(b, resumable());
    SSL_SESSION* found = cache.find(a);  // a is now the most recent
    ASSERT_NE(found, nullptr);
    SSL_SESSION_free(found);
    cache.put(c, resumable());  // b, the least recently used, goes
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.find(b), nullptr);
    found = cache.find(c);
    ASSERT_NE(found, nullptr);
    SSL_SESSION_free(found);
    cache.drop(c);
    EXPECT_EQ(cache.find(c), nullptr);

    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(cache.find(a), nullptr);
    EXPECT_EQ(cache.size(), 0u);
    SSL_CTX_free(ctx);
}
