// Configuration generations as the sessions see them, over real loopback sockets: a transaction reads
// the generation it pinned when its head was read, a reload applies from the next request with the
// policy chosen again from the connection's identity, a pumped body holds no generation, and a policy
// choice that waits on the directory leaves the I/O thread to the other connections.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "include.core/utility/text/base64.hpp"
#include "libs.core/auth/basic.hpp"
#include "libs.core/auth/verifier.hpp"
#include "libs.core/br/filter.hpp"
#include "libs.core/flt/engines.hpp"
#include "libs.core/ldap/library.hpp"
#include "libs/network_client/conn.hpp"
#include "libs/network_origin/connector.hpp"
#include "libs/network_session/processor.hpp"
#include "libs/network_session/steps.hpp"
#include "libs/workers/pool.hpp"
#include "tests/unit/support/generations.hpp"
#include "tests/unit/support/session_fixture.hpp"
#include "tests/unit/support/socket_events.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;

// One end of a loopback connection held by the test, with blocking calls that give up after a while.
struct peer {
    asio::io_context ios;
    tcp::socket socket{ios};

    void limit_reads(std::chrono::milliseconds limit = 5000ms) {
        timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    void connect(const tcp::endpoint& at) {
        socket.connect(at);
        limit_reads();
    }
    void send(const std::string& data) {
        std::size_t done = 0;
        while (done < data.size()) {
            const auto n = ::send(socket.native_handle(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }
    std::string receive() {
        char buf[65536];
        const auto n = ::recv(socket.native_handle(), buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }
    // Until `text` has arrived, or the stream ended.
    std::string receive_until(const std::string& text) {
        std::string got;
        while (got.find(text) == std::string::npos) {
            const auto part = receive();
            if (part.empty()) break;
            got += part;
        }
        return got;
    }
    // Until `n` bytes have arrived, or the stream ended.
    std::string receive_bytes(std::size_t n) {
        std::string got;
        while (got.size() < n) {
            const auto part = receive();
            if (part.empty()) break;
            got += part;
        }
        return got;
    }
    std::size_t queued() const {
        int n = 0;
        return ::ioctl(const_cast<tcp::socket&>(socket).native_handle(), FIONREAD, &n) == 0 ? static_cast<std::size_t>(n)
                                                                                               : 0;
    }
};

// An origin the test drives by hand: it accepts one connection and reads and writes with blocking calls.
struct hand_origin {
    asio::io_context ios;
    tcp::acceptor acceptor{ios, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    peer side;

    void accept() {
        acceptor.accept(side.socket);
        side.limit_reads();
    }
    std::string read_head() { return side.receive_until("\r\n\r\n"); }
    unsigned short port() const { return acceptor.local_endpoint().port(); }
};

// What a recording policy saw: the phase, the engines it was given and its own generation.
struct scan_record {
    std::string phase;
    const flt::engines* engines = nullptr;
    std::uint64_t generation = 0;
};

struct scan_log {
    std::mutex mutex;
    std::vector<scan_record> scans;
    std::vector<br::identity> selections;  // the identities policies were chosen for

    void add(scan_record r) {
        std::lock_guard lock(mutex);
        scans.push_back(std::move(r));
    }
    std::vector<scan_record> all() {
        std::lock_guard lock(mutex);
        return scans;
    }
    std::vector<br::identity> chosen() {
        std::lock_guard lock(mutex);
        return selections;
    }
};

// A policy that passes everything and writes down every scan.
class recording_policy final : public br::policy {
public:
    recording_policy(std::shared_ptr<scan_log> log, std::string name, std::uint64_t generation)
        : log_(std::move(log)), name_(std::move(name)), generation_(generation) {}
    std::string get_name() const override { return name_; }
    std::uint64_t generation() const override { return generation_; }
    bool skip_limits() const override { return true; }
    bool skip_auth() const override { return true; }
    bool skip_auth_for(const network::flow_meta&, const std::shared_ptr<br::request>&) override { return true; }
    br::verdict scan_request_headers(const std::shared_ptr<flt::engines>& engines, const network::flow_meta&,
                                     const std::shared_ptr<br::request>& request, br::timings&) override {
        request->policy = name_;
        log_->add({"head", engines.get(), generation_});
        return {};
    }
    bool skip_decrypt() const override { return true; }
    br::verdict scan_request_endpoints(const std::shared_ptr<flt::engines>& engines, const network::flow_meta&,
                                       const std::shared_ptr<br::request>&, const std::vector<std::string>&,
                                       br::timings&) override {
        log_->add({"endpoints", engines.get(), generation_});
        return {};
    }
    std::uint64_t wanted_body_size(const std::shared_ptr<br::request>&, const std::shared_ptr<br::response>&) override {
        log_->add({"wanted", nullptr, generation_});
        return 0;
    }
    br::verdict scan_response(const std::shared_ptr<flt::engines>& engines, const network::flow_meta&,
                              const std::shared_ptr<br::request>&, const std::shared_ptr<br::response>& response,
                              std::int32_t, br::timings&) override {
        response->policy = name_;
        log_->add({"response", engines.get(), generation_});
        return {};
    }

private:
    std::shared_ptr<scan_log> log_;
    std::string name_;
    std::uint64_t generation_;
};

class recording_policies final : public br::policies {
public:
    recording_policies(std::shared_ptr<scan_log> log, std::string name) : log_(std::move(log)), name_(std::move(name)) {
        record_.name = "default";
    }
    std::shared_ptr<br::policy> select(const br::identity& who, const br::selection& how) const override {
        {
            std::lock_guard lock(log_->mutex);
            log_->selections.push_back(who);
        }
        return std::make_shared<recording_policy>(log_, name_, how.generation);
    }
    const br::cfg::policy& default_policy() const override { return record_; }

private:
    std::shared_ptr<scan_log> log_;
    std::string name_;
    br::cfg::policy record_;
};

std::shared_ptr<network::origin::connector> plain_connector(const ostrany::test::temp_folder& temp) {
    const auto trusted = temp.path / "trusted.pem";
    std::ofstream(trusted).flush();
    network::origin::connector_config config;
    config.trusted = trusted.string();
    return network::origin::connector_factory::construct(nullptr, config);
}

// A plain listener in miniature whose sessions start as accepted connections do, with the filter
// service the test publishes generations on.
struct proxy : ostrany::test::loopback_proxy {
    std::shared_ptr<ostrany::test::generations_filter> filter = std::make_shared<ostrany::test::generations_filter>();
    std::function<void(network::session&)> adjust = [](network::session&) {};

    proxy() : loopback_proxy("ostrany-generation") {
        services.connector = plain_connector(temp);
        services.filter = filter;
        listen([this](const strand_ptr& strand, const socket_ptr& socket) {
            auto s = network::make_plain_session(ios, strand, services);
            adjust(*s->session);
            s->start(socket);
        });
    }
    ~proxy() {
        stop();
        if (services.service_workers) services.service_workers->stop();
    }
};

std::string get(unsigned short port, const std::string& path, const std::string& extra = {}) {
    const auto authority = "127.0.0.1:" + std::to_string(port);
    return "GET http://" + authority + path + " HTTP/1.1\r\nHost: " + authority + "\r\n" + extra + "\r\n";
}

std::vector<std::string> phases_of(const std::vector<scan_record>& scans) {
    std::vector<std::string> out;
    for (const auto& s : scans) out.push_back(s.phase);
    return out;
}

// A reload that lands while the origin has the request: the answer is still judged with the engines
// and the policy its head was judged with; the next request of the connection gets the new generation,
// its policy chosen again there for the connection's address and user.
TEST(Generations, AReloadInsideARequestAppliesFromTheNextOne) {
    proxy p;
    auto log = std::make_shared<scan_log>();
    const auto first = p.filter->publish(std::make_shared<recording_policies>(log, "first"));
    p.adjust = [](network::session& s) { s.tx().flow().meta.user_name = "alice"; };
    p.run();
    hand_origin origin;
    peer browser;
    browser.connect(p.endpoint());

    browser.send(get(origin.port(), "/one"));
    origin.accept();
    EXPECT_THAT(origin.read_head(), StartsWith("GET /one "));
    // Head and endpoints are judged; now the configuration is reloaded before the answer comes.
    const auto second = p.filter->publish(std::make_shared<recording_policies>(log, "second"));
    origin.side.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_THAT(browser.receive_until("ok"), StartsWith("HTTP/1.1 200 "));

    browser.send(get(origin.port(), "/two"));
    EXPECT_THAT(origin.read_head(), StartsWith("GET /two "));
    origin.side.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_THAT(browser.receive_until("ok"), StartsWith("HTTP/1.1 200 "));
    ASSERT_TRUE(ostrany::test::wait_until([&] { return p.history->records().size() >= 2; }));

    const auto scans = log->all();
    ASSERT_EQ(phases_of(scans), (std::vector<std::string>{"head", "endpoints", "wanted", "response", "head",
                                                           "wanted", "response"}));
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(scans[i].phase);
        EXPECT_EQ(scans[i].generation, first->number);
        if (scans[i].phase != "wanted") {
            EXPECT_EQ(scans[i].engines, first->engines.get());
        }
    }
    for (std::size_t i = 4; i < scans.size(); ++i) {
        SCOPED_TRACE(scans[i].phase);
        EXPECT_EQ(scans[i].generation, second->number);
        if (scans[i].phase != "wanted") {
            EXPECT_EQ(scans[i].engines, second->engines.get());
        }
    }
    // Chosen at accept, then again in the new generation, from the connection's own identity.
    const auto chosen = log->chosen();
    ASSERT_EQ(chosen.size(), 2u);
    EXPECT_EQ(chosen[1].user_ip, "127.0.0.1");
    EXPECT_EQ(chosen[1].user_name, "alice");
    const auto records = p.history->records();
    EXPECT_EQ(records[0].second.request->policy, "first");
    EXPECT_EQ(records[1].second.request->policy, "second");
    EXPECT_EQ(records[0].second.response->policy, "first");
    EXPECT_EQ(records[1].second.response->policy, "second");
}

// A body that is still pumping holds no generation: the generation a reload replaced goes at once.
TEST(Generations, APumpedDownloadKeepsNoReplacedGenerationAlive) {
    proxy p;
    auto log = std::make_shared<scan_log>();
    std::weak_ptr<const br::generation> old = p.filter->publish(std::make_shared<recording_policies>(log, "first"));
    p.run();
    hand_origin origin;
    peer browser;
    browser.connect(p.endpoint());
    browser.send(get(origin.port(), "/big"));
    origin.accept();
    origin.read_head();
    // More than the proxy holds back for its scan, so the browser sees the start while the rest pumps.
    const std::size_t half = 20000;
    origin.side.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(2 * half) + "\r\n\r\n" +
                     std::string(half, 'a'));
    const auto got = browser.receive_until(std::string(half, 'a'));
    ASSERT_THAT(got, StartsWith("HTTP/1.1 200 "));

    p.filter->publish(std::make_shared<recording_policies>(log, "second"));
    // The transfer is half done, and the replaced generation is gone.
    EXPECT_TRUE(ostrany::test::wait_until([&] { return old.expired(); }, 5s));
    EXPECT_TRUE(p.history->records().empty());

    origin.side.send(std::string(half, 'b'));
    EXPECT_EQ(browser.receive_bytes(half), std::string(half, 'b'));
    EXPECT_TRUE(ostrany::test::wait_until([&] { return p.history->records().size() == 1; }));
}

// A directory controller that accepts and never answers.
struct silent_controller {
    asio::io_context ios;
    tcp::acceptor acceptor{ios, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::vector<std::shared_ptr<tcp::socket>> held;
    std::atomic<int> accepted{0};
    std::thread thread;

    silent_controller() {
        accept();
        thread = std::thread([this] { ios.run(); });
    }
    ~silent_controller() { close(); }
    // Hangs up on every caller: a client still waiting for an answer gets the end at once.
    void close() {
        if (!thread.joinable()) return;
        ios.stop();
        thread.join();
        held.clear();
        acceptor.close();
    }
    void accept() {
        auto s = std::make_shared<tcp::socket>(ios);
        acceptor.async_accept(*s, [this, s](const boost::system::error_code& ec) {
            if (ec) return;
            held.push_back(s);
            ++accepted;
            accept();
        });
    }
    unsigned short port() const { return acceptor.local_endpoint().port(); }
};

std::string basic(const std::string& user, const std::string& password) {
    return "Proxy-Authorization: Basic " + base64::encode(std::string_view(user + ":" + password)) + "\r\n";
}

// The directory client as it meets a controller that never answers: connected, it waits for the
// bind's answer until its time-out. (The library's own bind needs a Kerberos realm to get that far.)
std::shared_ptr<ldap1::iconnection> waiting_client(const ldap1::server& s) {
    asio::io_context ios;
    tcp::socket socket(ios);
    socket.connect(tcp::endpoint(asio::ip::make_address(s.address), static_cast<unsigned short>(s.port)));
    timeval tv{5, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c = 0;
    (void)::recv(socket.native_handle(), &c, 1, 0);
    throw ldap1::ldap_unreachable("the bind was not answered", true);
}

// A user whose policy depends on a directory group that never answers waits on the services pool;
// another connection on the same I/O thread is served meanwhile.
TEST(Generations, ASilentDirectoryDoesNotHoldUpAnotherConnection) {
    silent_controller dc;
    ldap1::options directory;
    directory.dc1.address = "127.0.0.1";
    directory.dc1.port = dc.port();
    directory.base_dn = "dc=test";
    auto grouped = ostrany::test::policy_record("staff", 2);
    grouped.members.user_groups.insert({"Staff", "cn=staff,dc=test", "S-1-5-21-1-2-3-1101", "1101", false});
    auto named = ostrany::test::policy_record("named", 3);
    named.members.user_names.insert("bob");

    proxy p;
    p.filter->publish(ostrany::test::policy_set({named, grouped, ostrany::test::policy_record("default")},
                                                std::make_shared<ldap1::domain>(directory, waiting_client,
                                                                                ldap1::seconds_clock{})));
    auth::verifier_config users;
    users.users["alice"] = auth::basic::stored_digest("alice", "wonderland");
    users.users["bob"] = auth::basic::stored_digest("bob", "builder");
    p.services.authenticator = auth::verifier_factory::construct(users);
    p.services.settings.auth = network::auth_mode::basic;
    workers::settings pool;
    pool.threads = 2;
    pool.name = "test-svc";
    // Joined when the proxy goes: the controller hangs up first, so alice's look-up ends at once.
    pool.join_on_stop = true;
    p.services.service_workers = workers::make_pool(pool);
    p.run();
    hand_origin origin;

    peer alice;
    alice.connect(p.endpoint());
    alice.send(get(origin.port(), "/a", basic("alice", "wonderland")));
    // Alice's choice is out asking the directory, which holds it.
    ASSERT_TRUE(ostrany::test::wait_until([&] { return dc.accepted.load() >= 1; }, 5s));

    peer bob;
    bob.connect(p.endpoint());
    bob.send(get(origin.port(), "/b", basic("bob", "builder")));
    origin.accept();
    EXPECT_THAT(origin.read_head(), StartsWith("GET /b "));
    origin.side.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    EXPECT_THAT(bob.receive_until("ok"), StartsWith("HTTP/1.1 200 "));
    // Bob is through while alice still waits for her answer.
    EXPECT_EQ(alice.queued(), 0u);
    ASSERT_TRUE(ostrany::test::wait_until([&] { return !p.history->records().empty(); }));
    EXPECT_EQ(p.history->records().front().second.request->policy, "named");
    dc.close();
}

// A choice the pool refuses, or that outlasts the selection limit, is made as when the directory
// fails: the group is no match. The session goes on once, on its strand; a late answer is dropped.
TEST(Generations, ARefusedOrLateDirectoryChoiceIsTheFailedLookUpsChoice) {
    for (const bool refused : {true, false}) {
        SCOPED_TRACE(refused ? "pool refuses" : "look-up outlasts the limit");
        // Shared with the look-up, which may still be ending on its thread after this case.
        struct gate_state {
            std::mutex mutex;
            std::condition_variable opened;
            bool open = false;
        };
        const auto gate = std::make_shared<gate_state>();
        ldap1::options directory;
        directory.dc1.address = "127.0.0.1";
        auto held = [gate](const ldap1::server&) -> std::shared_ptr<ldap1::iconnection> {
            std::unique_lock lock(gate->mutex);
            gate->opened.wait(lock, [&] { return gate->open; });
            throw ldap1::ldap_unreachable("released", true);
        };
        auto grouped = ostrany::test::policy_record("staff", 2);
        grouped.members.user_groups.insert({"Staff", "cn=staff,dc=test", "", "", false});
        auto filter = std::make_shared<ostrany::test::generations_filter>();
        const auto g = filter->publish(ostrany::test::policy_set(
            {grouped, ostrany::test::policy_record("default")},
            std::make_shared<ldap1::domain>(directory, held, ldap1::seconds_clock{})));

        ostrany::test::temp_folder temp("ostrany-generation");
        auto bundle = ostrany::test::session_services(temp.path);
        bundle.filter = filter;
        auto ios = std::make_shared<ostrany::test::owned_context>();
        auto work = asio::make_work_guard(*ios);
        auto s = std::make_shared<network::session>(
            ios, std::make_shared<network::strand_type>(asio::make_strand(*ios)), bundle);
        auto& services = s->services();
        workers::settings one;
        one.threads = 1;
        // The gate opens before the stop below, so the stop's join ends the look-up: a thread left
        // running would still be in the directory code while the test program exits.
        one.join_on_stop = true;
        services.service_workers = workers::make_pool(one);
        if (refused) services.service_workers->stop();
        services.limits.policy_selection = 50ms;
        s->tx().flow().meta.user_ip = "127.0.0.1";
        s->tx().flow().meta.user_name = "alice";
        std::atomic<int> continued{0};
        std::thread io([&] { ios->run(); });
        asio::post(*services.strand, [&] { network::steps::choose_policy(s, g, [&] { ++continued; }); });
        EXPECT_TRUE(ostrany::test::wait_until([&] { return continued.load() == 1; }, 5s));
        {
            std::lock_guard lock(gate->mutex);
            gate->open = true;
        }
        gate->opened.notify_all();
        services.service_workers->stop();
        work.reset();
        io.join();
        EXPECT_EQ(continued.load(), 1);
        ASSERT_TRUE(s->tx().has_policy());
        EXPECT_EQ(s->tx().policy().get_name(), "default");
        EXPECT_EQ(s->tx().policy().generation(), g->number);
        ios->discard_pending();
    }
}

// Whether a choice may be made inline: only when no policy it reaches would ask the directory.
TEST(Generations, AChoiceNeedingTheDirectoryIsNeverMadeInline) {
    ldap1::options directory;
    directory.dc1.address = "127.0.0.1";
    directory.dc1.port = 1;  // nothing is asked in this test
    auto grouped = ostrany::test::policy_record("staff", 2);
    grouped.members.user_groups.insert({"Staff", "cn=staff,dc=test", "S-1-5-21-1-2-3-1101", "1101", false});
    auto named = ostrany::test::policy_record("named", 3);
    named.members.user_names.insert("bob");
    const auto set = ostrany::test::policy_set({named, grouped, ostrany::test::policy_record("default")},
                                               std::make_shared<ldap1::domain>(directory));
    const struct {
        const char* user;
        bool inline_choice;
        const char* without_directory;
    } rows[] = {
        {"bob", true, "named"},      // matched before the group policy is reached
        {"", true, "default"},       // no user, no group to ask about
        {"alice", false, "default"}, // only the directory can tell; failing it, the next match
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.user);
        const br::identity who{"127.0.0.1", r.user};
        const auto quick = set->select(who, {7, br::directory_use::cached_only});
        EXPECT_EQ(quick != nullptr, r.inline_choice);
        if (quick) {
            EXPECT_EQ(quick->generation(), 7u);
        }
        const auto fallback = set->select(who, {7, br::directory_use::none});
        ASSERT_TRUE(fallback);
        EXPECT_EQ(fallback->get_name(), r.without_directory);
    }
}

}  // namespace
