#include "fixture.hpp"

#include <cstdlib>
#include <filesystem>

#include "libs/network_origin/connector.hpp"

namespace origin_test {

namespace {
material make() {
    material m;
    m.root = make_ca("Origin Test Root");
    m.intermediate = make_ca("Origin Test Intermediate", &m.root);
    m.stranger_root = make_ca("Stranger Root");
    m.valid = make_leaf({"origin.test", {"origin.test"}, {}}, &m.intermediate);
    m.wrong_name = make_leaf({"other.test", {"other.test"}, {}}, &m.intermediate);
    m.expired = make_leaf({"origin.test", {"origin.test"}, {}, -2 * 86400, -3600}, &m.intermediate);
    m.self_signed = make_leaf({"origin.test", {"origin.test"}, {}}, nullptr);
    m.stranger_leaf = make_leaf({"origin.test", {"origin.test"}, {}}, &m.stranger_root);
    m.ip_leaf = make_leaf({"loopback origin", {"origin.test"}, {"127.0.0.1"}}, &m.intermediate);
    m.ip_as_name = make_leaf({"name entry origin", {"127.0.0.1"}, {}}, &m.intermediate);
    m.wildcard = make_leaf({"wildcard origin", {"*.origin.test"}, {}}, &m.intermediate);
    m.partial_wildcard = make_leaf({"partial wildcard origin", {"w*.origin.test"}, {}}, &m.intermediate);
    const auto roots = m.dir.write("roots.pem", m.root.cert_pem());
    const auto empty = m.dir.path() / "no-roots";
    std::filesystem::create_directory(empty);
    setenv("SSL_CERT_FILE", roots.c_str(), 1);
    setenv("SSL_CERT_DIR", empty.c_str(), 1);
    // The bundle holds the stranger root: the modes that verify against the system roots never use it.
    m.trusted = m.dir.write("ccadb.pem", m.stranger_root.cert_pem()).string();
    m.untrusted = (m.dir.path() / "ccadb_intermediate").string();
    std::filesystem::create_directory(m.untrusted);
    return m;
}
}  // namespace

const material& get() {
    static const material m = make();
    return m;
}

network::origin::connector_config config_for(std::int32_t mode) {
    network::origin::connector_config c;
    c.origin_verification_mode = mode;
    c.trusted = get().trusted;
    c.untrusted = get().untrusted;
    return c;
}

std::shared_ptr<network::origin::connector> connector_for(const network::origin::connector_config& config) {
    get();
    return network::origin::connector_factory::construct(nullptr, config);
}

std::shared_ptr<network::origin::connector> connector_for(std::int32_t mode) { return connector_for(config_for(mode)); }

handshake_result handshake(boost::asio::io_context& io, network::origin::connector& connector, unsigned short port,
                           const std::string& name) {
    auto socket = std::make_shared<boost::asio::ip::tcp::socket>(io);
    socket->connect({boost::asio::ip::make_address("127.0.0.1"), port});
    handshake_result r;
    r.conn = connector.make_secure(socket);
    bool done = false;
    r.conn->handshake(name, [&](const boost::system::error_code& ec) {
        r.error = ec;
        done = true;
    });
    io.restart();
    io.run();
    if (!done) throw std::runtime_error("the handshake did not complete");
    r.reasons = r.conn->verification_errors();
    return r;
}

std::string fetch(boost::asio::io_context& io, network::origin::conn& conn) {
    static const std::string request = "GET / HTTP/1.0\r\n\r\n";
    std::string answer;
    std::function<void()> read_more;
    read_more = [&] {
        conn.async_read([&](const boost::system::error_code& ec, std::size_t n) {
            if (n > 0) conn.take_read(answer, n);
            if (!ec) read_more();
        });
    };
    conn.async_write(request, [&](const boost::system::error_code& ec, std::size_t) {
        if (!ec) read_more();
    });
    io.restart();
    io.run();
    return answer;
}

}  // namespace origin_test
