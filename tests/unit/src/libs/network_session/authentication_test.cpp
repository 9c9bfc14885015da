// The Basic, label and Negotiate states driven on a real loopback connection, one request at a
// time, from a chosen connection state. The Negotiate exchange runs against a scripted verifier.
#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "include.core/records/proxy_error.hpp"
#include "include.core/utility/text/base64.hpp"
#include "libs.core/auth/basic.hpp"
#include "libs.core/auth/verifier.hpp"
#include "libs.core/br/compiled_policy.hpp"
#include "libs.core/protocol/factory.hpp"
#include "libs/history/collector.hpp"
#include "libs/network_client/conn.hpp"
#include "libs/network_origin/connector.hpp"
#include "libs/network_session/authentication.hpp"
#include "libs/network_session/processor.hpp"
#include "libs/network_session/responder.hpp"
#include "libs/network_session/steps.hpp"
#include "libs/workers/pool.hpp"
#include "tests/unit/support/generations.hpp"
#include "tests/unit/support/perf_values.hpp"
#include "tests/unit/support/service_bundle.hpp"
#include "tests/unit/support/session_fixture.hpp"
#include "tests/unit/support/socket_events.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

const char* const negotiate_text =
    "The administrator requires all browser requests to be NEGOTIATE authenticated. Please provide authentication "
    "credentials.";
const char* const basic_text =
    "The administrator requires all browser requests to be BASIC authenticated. Please provide authentication "
    "credentials.";
const char* const intermediate_text = "Current authentication session is still in the not complete state";

using ostrany::test::captured_history;
using ostrany::test::temp_folder;

class named_processor final : public br::policy {
public:
    explicit named_processor(std::string name) : name_(std::move(name)) {}
    std::string get_name() const override { return name_; }
    bool skip_limits() const override { return false; }
    bool skip_auth() const override { return false; }
    bool skip_auth_for(const network::flow_meta&, const std::shared_ptr<br::request>&) override { return false; }
    br::verdict scan_request_headers(const std::shared_ptr<flt::engines>&, const network::flow_meta&,
                                     const std::shared_ptr<br::request>& request, network::filter_durations&) override {
        request->policy = name_;
        return {};
    }
    bool skip_decrypt() const override { return true; }
    br::verdict scan_request_endpoints(const std::shared_ptr<flt::engines>&, const network::flow_meta&,
                                       const std::shared_ptr<br::request>&, const std::vector<std::string>&,
                                       network::filter_durations&) override {
        return {};
    }
    std::uint64_t wanted_body_size(const std::shared_ptr<br::request>&, const std::shared_ptr<br::response>&) override {
        return 0;
    }
    br::verdict scan_response(const std::shared_ptr<flt::engines>&, const network::flow_meta&,
                              const std::shared_ptr<br::request>&, const std::shared_ptr<br::response>&, std::int32_t,
                              network::filter_durations&) override {
        return {};
    }

private:
    std::string name_;
};

// One scripted turn of the exchange: what the verifier answers to the next token.
struct turn {
    std::int32_t status;
    std::string reply;  // the proxy's token after the step
    std::string user;
    std::string text;  // package name, or error text
};

class scripted_verifier final : public auth::negotiate::verifier {
public:
    explicit scripted_verifier(std::deque<turn> script) : script_(std::move(script)) {}
    auth::negotiate::result step(auth::negotiate::token& t) override {
        std::lock_guard lock(mutex_);
        seen_.emplace_back(t.step, t.payload);
        if (t.payload.empty()) throw std::runtime_error("payload is empty in start");
        if (script_.empty()) throw std::runtime_error("no more turns");
        auto next = script_.front();
        script_.pop_front();
        t.payload = next.reply;
        if (next.status == auth::negotiate::result::continue_needed) t.step = 1;
        else if (next.status == auth::negotiate::result::complete && t.step == 1) t.step = 2;
        return {next.user, next.text, next.status};
    }
    std::vector<std::pair<std::int32_t, std::string>> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    std::mutex mutex_;
    std::deque<turn> script_;
    std::vector<std::pair<std::int32_t, std::string>> seen_;
};

// What the session looked like right after the state returned.
struct snapshot {
    std::string error;  // what the state raised, if anything
    network::flow_meta meta;
    bool has_credentials = false;
    std::string policy;
    const void* policy_object = nullptr;
    std::shared_ptr<auth::negotiate::verifier> negotiate;
};

enum class mode { basic, labels, negotiate };

// A browser connection to a session of the test's own, and the state of that connection.
class connection {
public:
    temp_folder temp{"ostrany-auth"};
    std::shared_ptr<ostrany::test::owned_context> ios = std::make_shared<ostrany::test::owned_context>();
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(*ios);
    std::shared_ptr<captured_history> history = std::make_shared<captured_history>();
    std::shared_ptr<network::session> session;
    asio::io_context client_ios;
    tcp::socket browser{client_ios};
    std::vector<std::shared_ptr<scripted_verifier>> made;  // verifiers of new exchanges
    std::deque<std::deque<turn>> scripts;                  // one per new exchange
    std::thread thread;

    std::shared_ptr<workers::pool> pool;
    bool owns_thread = true;

    // `beside`: the connection whose I/O thread, context and worker pool this one shares.
    explicit connection(int debug_flags = 0, std::shared_ptr<auth::verifier> authenticator = nullptr,
                        connection* beside = nullptr)
        : ios(beside ? beside->ios : std::make_shared<ostrany::test::owned_context>()), owns_thread(!beside) {
        auto services = ostrany::test::session_services(temp.path, history);
        if (beside) services.workers = beside->pool;
        pool = services.workers;
        auth::verifier_config users;
        users.users["alice"] = auth::basic::stored_digest("alice", "wonderland");
        users.labels["127.0.0.1"] = "front-desk";
        services.authenticator = authenticator ? authenticator : auth::verifier_factory::construct(users);
        services.settings.debugging.flags = debug_flags;
        // Later requests of the connection take the session's own road to the exchange.
        services.settings.auth = network::auth_mode::negotiate;
        services.connector = ostrany::test::system_trust_connector(services.openssl);  // or no origin connections

        auto strand = std::make_shared<network::strand_type>(asio::make_strand(*ios));
        auto socket = ostrany::test::accept_browser(browser, strand);
        session = std::make_shared<network::session>(ios, strand, services);
        auto& side = session->browser();
        network::accepted_peer peer;
        peer.acceptee = socket;
        side.accepted(peer);
        side.attach(network::client::conn_factory::construct_plain(socket));
        auto& tx = session->tx();
        tx.use(std::make_shared<named_processor>("accepted"));
        tx.first();
        tx.flow().style = br::proxy_style;
        tx.flow().meta.user_ip = "127.0.0.1";
        tx.flow().meta.proxy_ip = "127.0.0.1";
        side.negotiate_factory = [this] {
            auto v = std::make_shared<scripted_verifier>(scripts.empty() ? std::deque<turn>{} : scripts.front());
            if (!scripts.empty()) scripts.pop_front();
            made.push_back(v);
            return v;
        };
        if (owns_thread) thread = std::thread([this] { ios->run(); });
    }
    ~connection() {
        boost::system::error_code ignored;
        browser.close(ignored);
        session.reset();
        work.reset();
        if (!owns_thread) return;
        for (int i = 0; i < 200 && !ios->stopped(); ++i) std::this_thread::sleep_for(5ms);
        ios->stop();
        thread.join();
        ios->discard_pending();
    }

    // Runs the state of `m` on the request `head` (the session's flow), with `extra` read behind it.
    // The snapshot is taken right after the state returns or, when the state gave work to the worker
    // pool and `settle` is set, right after that work's answer has run on the strand.
    snapshot authenticate(mode m, const std::string& head, const std::string& extra = "", bool settle = true) {
        std::promise<snapshot> done;
        auto s = std::move(session);  // from now on the states hold the session
        auto given = [p = pool] {
            const auto st = p->stats();
            return st.submitted + st.refused;
        };
        asio::post(*s->services().strand, [&done, s, m, head, extra, settle, given, p = pool] {
            snapshot shot;
            const auto before = given();
            try {
                auto& request = s->tx().flow().request;
                request = std::make_shared<br::request>();
                http::factory::construct_request(head, br::proxy_style, request);
                if (m == mode::basic) network::steps::authenticate_basic(s, extra);
                if (m == mode::labels) network::steps::authenticate_labels(s, extra);
                if (m == mode::negotiate) network::steps::authenticate_negotiate(s, extra);
            } catch (const std::exception& e) {
                shot.error = e.what();
            }
            if (!settle || given() == before) {
                done.set_value(take(*s, std::move(shot)));
                return;
            }
            // The strand is held here, so the answer cannot run yet: once the pool is idle it has been
            // posted, and a snapshot posted now runs right behind it, before anything it starts.
            for (int i = 0; i < 2500; ++i) {
                const auto st = p->stats();
                if (st.queued == 0 && st.running == 0 && st.started == st.submitted) break;
                std::this_thread::sleep_for(2ms);
            }
            asio::post(*s->services().strand, [&done, s, shot] { done.set_value(take(*s, shot)); });
        });
        weak = s;
        s.reset();
        return done.get_future().get();
    }

    static snapshot take(network::session& s, snapshot shot) {
        const auto& flow = s.tx().flow();
        shot.meta = flow.meta;
        shot.has_credentials = flow.request && flow.request->headers.contains("Proxy-Authorization");
        shot.policy = s.tx().has_policy() ? s.tx().policy().get_name() : "";
        shot.policy_object = s.tx().shared_policy().get();
        shot.negotiate = s.browser().negotiate;
        return shot;
    }

    // One response of the session: its head and its Content-Length body. Empty at the end of stream.
    std::string read_response(std::chrono::milliseconds limit = 5000ms) {
        std::string got = std::move(pending);
        pending.clear();
        ended = false;
        timeval tv{static_cast<long>(limit.count() / 1000), static_cast<long>((limit.count() % 1000) * 1000)};
        setsockopt(browser.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char c[4096];
        std::size_t head_end = std::string::npos;
        std::size_t want = 0;
        for (;;) {
            if (head_end == std::string::npos) {
                head_end = got.find("\r\n\r\n");
                if (head_end != std::string::npos) {
                    head_end += 4;
                    const auto at = got.find("\r\nContent-Length: ");
                    want = at == std::string::npos || at > head_end ? 0 : std::stoul(got.substr(at + 18));
                }
            }
            if (head_end != std::string::npos && got.size() >= head_end + want) {
                pending = got.substr(head_end + want);
                return got.substr(0, head_end + want);
            }
            const auto n = ::recv(browser.native_handle(), c, sizeof c, 0);
            if (n <= 0) {
                ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
                return got;
            }
            got.append(c, static_cast<std::size_t>(n));
        }
    }

    // True when the session ends the connection with nothing more sent.
    bool closed(std::chrono::milliseconds limit = 5000ms) {
        if (!pending.empty()) return false;
        return read_response(limit).empty() && ended;
    }

    void send(const std::string& bytes) { asio::write(browser, asio::buffer(bytes)); }

    std::weak_ptr<network::session> weak;
    std::string pending;
    bool ended = false;
};

std::vector<std::string> values_of(const std::string& reply, const std::string& name) {
    std::vector<std::string> out;
    std::istringstream in(reply.substr(0, reply.find("\r\n\r\n")));
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind(name + ": ", 0) == 0) out.push_back(line.substr(name.size() + 2));
    }
    return out;
}

// The debug file a session left in `folder`, once the session has written all of it.
std::string debug_text(const std::filesystem::path& folder) {
    std::string text;
    for (int i = 0; i < 300; ++i) {
        text.clear();
        for (const auto& e : std::filesystem::directory_iterator(folder)) {
            if (e.path().extension() == ".debug") text += ostrany::test::file_text(e.path());
        }
        if (text.ends_with(" destroyed\n")) break;
        std::this_thread::sleep_for(10ms);
    }
    return text;
}

std::string basic(const std::string& user_and_password) { return base64::encode(std::string_view(user_and_password)); }

std::string get(const std::string& credentials = "") {
    std::string head = "GET http://127.0.0.1:9/a HTTP/1.1\r\nHost: 127.0.0.1:9\r\n";
    if (!credentials.empty()) head += "Proxy-Authorization: " + credentials + "\r\n";
    return head + "\r\n";
}

std::uint64_t auth_counter(std::uint32_t id) {
    const auto v = ostrany::test::current_perf_values();
    const auto at = v.find({"Ostrany - Authentication", id});
    return at == v.end() ? 0 : at->second;
}

// ---- Basic ----

TEST(BasicAuthentication, MissingOrWrongCredentialsGetTheClosingChallenge) {
    const std::string cases[] = {
        "",
        "Basic",
        "Basic " + basic("alice:wrong"),
        "Basic " + basic("mallory:wonderland"),
        "Negotiate " + basic("alice:wonderland"),
        "Digest username=\"alice\"",
    };
    for (const auto& credentials : cases) {
        SCOPED_TRACE(credentials);
        connection c;
        const auto shot = c.authenticate(mode::basic, get(credentials));
        EXPECT_EQ(shot.error, "");
        const auto reply = c.read_response();
        EXPECT_THAT(reply, StartsWith("HTTP/1.1 407 "));
        EXPECT_EQ(values_of(reply, "Proxy-Authenticate"), std::vector<std::string>{"Basic realm=\"Ostrany\""});
        EXPECT_EQ(values_of(reply, "Connection"), std::vector<std::string>{"close"});
        EXPECT_THAT(reply, HasSubstr(basic_text));
        EXPECT_TRUE(c.closed());
        EXPECT_EQ(shot.meta.user_name, "");
        EXPECT_EQ(shot.meta.auth_package, "");
    }
}

TEST(BasicAuthentication, AcceptedUserIsRecordedAndTheCredentialsLeaveTheRequest) {
    connection c;
    const auto before = auth_counter(2);
    const auto shot = c.authenticate(mode::basic, get("BASIC " + basic("alice:wonderland")));
    EXPECT_EQ(shot.error, "");
    EXPECT_EQ(shot.meta.user_name, "alice");
    EXPECT_EQ(shot.meta.auth_package, "local_users_database");
    EXPECT_FALSE(shot.has_credentials);
    EXPECT_EQ(shot.policy, "default");  // chosen again for the user
    EXPECT_THAT(c.read_response(), Not(StartsWith("HTTP/1.1 407")));
    EXPECT_EQ(auth_counter(2), before);  // counted by the authentication check, not here
}

TEST(BasicAuthentication, AnEarlierAcceptedRequestIsNotInherited) {
    connection c;
    c.session->tx().flow().meta.user_name = "alice";
    c.session->tx().flow().meta.auth_package = "local_users_database";
    c.authenticate(mode::basic, get());
    EXPECT_THAT(c.read_response(), StartsWith("HTTP/1.1 407 "));
    EXPECT_TRUE(c.closed());
}

// ---- labels ----

TEST(LabelAuthentication, TheAddressLabelIsTheUserAndNoChallengeIsEverSent) {
    for (const char* address : {"127.0.0.1", "127.0.0.2"}) {
        SCOPED_TRACE(address);
        connection c;
        c.session->tx().flow().meta.user_ip = address;
        const auto shot = c.authenticate(mode::labels, get("Basic " + basic("alice:wonderland")));
        EXPECT_EQ(shot.error, "");
        EXPECT_EQ(shot.meta.user_name, std::string(address) == "127.0.0.1" ? "front-desk" : "");
        EXPECT_EQ(shot.meta.auth_package, "address_labels");
        EXPECT_FALSE(shot.has_credentials);
        EXPECT_THAT(c.read_response(), Not(StartsWith("HTTP/1.1 407")));
    }
}

// ---- policy switch ----

// A policy set that answers no policy at all.
class answering_none final : public br::policies {
public:
    std::shared_ptr<br::policy> select(const br::identity&, const br::selection&) const override { return nullptr; }
    const br::cfg::policy& default_policy() const override { return record_; }

private:
    br::cfg::policy record_;
};

TEST(SwitchPolicy, KeepsTheProcessorOfTheSamePolicyAndGenerationAndChoosesAgainFromAnother) {
    temp_folder temp{"ostrany-auth"};
    std::shared_ptr<const br::generation> pinned;
    {
        auto ios = std::make_shared<asio::io_context>();
        auto services = ostrany::test::session_services(temp.path);
        services.settings.debugging.flags = 3;
        auto s = std::make_shared<network::session>(ios, std::make_shared<network::strand_type>(asio::make_strand(*ios)),
                                                    services);
        s->services().filter = std::make_shared<ostrany::test::empty_filter>();
        auto same = std::make_shared<named_processor>("default");
        auto& tx = s->tx();
        tx.use(same);
        int continued = 0;
        // Without a generation the choice is the policy that filters nothing: the same name in the same
        // (no) generation, so the processor the connection has stays.
        network::steps::switch_policy(s, [&] { ++continued; });
        EXPECT_EQ(continued, 1);
        EXPECT_EQ(tx.shared_policy(), same);

        // A processor of the same name from another generation is never carried over.
        auto filter = std::make_shared<ostrany::test::generations_filter>();
        filter->publish(ostrany::test::policy_set({ostrany::test::policy_record("default")}));
        pinned = filter->current();
        filter->publish(ostrany::test::policy_set({ostrany::test::policy_record("default")}));
        s->services().filter = filter;
        tx.flow().generation = pinned;
        network::steps::switch_policy(s, [&] { ++continued; });
        EXPECT_EQ(continued, 2);
        EXPECT_NE(tx.shared_policy(), same);
        EXPECT_EQ(tx.policy().get_name(), "default");
        EXPECT_EQ(tx.policy().generation(), pinned->number);  // not the newer current one

        // A set that answers nothing, not even after asking the directory, fails the choice; the
        // session goes no further.
        auto none = std::make_shared<br::generation>();
        none->number = 7;
        none->policies = std::make_shared<answering_none>();
        tx.flow().generation = none;
        std::ostringstream log;
        auto previous = spdlog::default_logger();
        spdlog::set_default_logger(
            std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(log)));
        network::steps::switch_policy(s, [&] { ++continued; });
        ios->run();  // until the answer from the pool settles the choice
        spdlog::set_default_logger(previous);
        EXPECT_THAT(log.str(), HasSubstr("unexpected - policy is null after choose_policy"));
        EXPECT_EQ(continued, 2);
    }
    const auto text = debug_text(temp.path);
    EXPECT_THAT(text, HasSubstr("| no policy switching  is needed, it remains default\n"));
    EXPECT_THAT(text, HasSubstr("| switching policy to default\n"));
    EXPECT_THAT(text, HasSubstr("| policy default is of configuration generation " + std::to_string(pinned->number) + "\n"));
}

// ---- credentials ----

TEST(ParseCredentials, SplitsAtTheFirstSpace) {
    const struct {
        const char* value;
        const char* scheme;
        const char* payload;
    } cases[] = {
        {nullptr, "", ""},
        {"Negotiate", "", ""},
        {"Negotiate abc", "Negotiate", "abc"},
        {"basic a b  c", "basic", "a b  c"},
        {"Negotiate ", "", ""},  // header values are trimmed when the head is parsed
    };
    for (const auto& c : cases) {
        std::string head = "GET http://a/ HTTP/1.1\r\nHost: a\r\n";
        if (c.value) head += std::string("Proxy-Authorization: ") + c.value + "\r\n";
        auto r = std::make_shared<br::request>();
        http::factory::construct_request(head + "\r\n", br::proxy_style, r);
        const auto [scheme, payload] = network::parse_credentials(*r);
        EXPECT_EQ(scheme, c.scheme) << (c.value ? c.value : "(none)");
        EXPECT_EQ(payload, c.payload) << (c.value ? c.value : "(none)");
    }
    br::request several;
    several.headers.add("proxy-authorization", "Negotiate first");
    several.headers.add("Proxy-Authorization", "Negotiate second");
    EXPECT_EQ(network::parse_credentials(several).second, "first");
}

// ---- Negotiate ----

using r = auth::negotiate::result;

enum class start { fresh, in_progress, ntlm, kerberos };
enum class outcome { closing_407, intermediate_407, passed, dropped };

struct transition {
    const char* name;
    start from;
    std::string credentials;
    std::deque<turn> script;  // of the session's or the new verifier
    outcome expected;
    bool verifier_after;      // the session holds a verifier afterwards
    const char* user = "";
    const char* package = "";
};

TEST(NegotiateExchange, TransitionTable) {
    const auto counters = perf::counters_factory::create();
    const transition table[] = {
        {"fresh, no credentials", start::fresh, "", {}, outcome::closing_407, false},
        {"fresh, Basic credentials", start::fresh, "Basic " + basic("alice:wonderland"), {}, outcome::closing_407, false},
        {"fresh, bare scheme name", start::fresh, "Negotiate", {}, outcome::closing_407, false},
        {"fresh, token completes", start::fresh, "NEGOTIATE tok1", {{r::complete, "fin", "alice", "Kerberos"}},
         outcome::passed, false, "alice", "Kerberos"},
        {"fresh, token needs more", start::fresh, "negotiate tok1", {{r::continue_needed, "chal", "", ""}},
         outcome::intermediate_407, true},
        {"fresh, token fails", start::fresh, "Negotiate tok1", {{r::failed, "", "", "AcceptSecurityContext failed"}},
         outcome::closing_407, false},
        {"fresh, completes naming nobody", start::fresh, "Negotiate tok1", {{r::complete, "", "", "Kerberos"}},
         outcome::closing_407, false},
        {"fresh, more needed without a token", start::fresh, "Negotiate tok1", {{r::continue_needed, "", "", ""}},
         outcome::dropped, false},
        {"in progress, token completes", start::in_progress, "Negotiate tok2", {{r::complete, "", "bob", "NTLM"}},
         outcome::passed, false, "bob", "NTLM"},
        {"in progress, token needs more", start::in_progress, "Negotiate tok2", {{r::continue_needed, "chal2", "", ""}},
         outcome::intermediate_407, true},
        {"in progress, token fails", start::in_progress, "Negotiate tok2", {{r::failed, "", "", "bad"}},
         outcome::closing_407, true},
        {"in progress, no credentials", start::in_progress, "", {}, outcome::closing_407, false},
        {"in progress, Basic credentials", start::in_progress, "Basic " + basic("alice:wonderland"), {},
         outcome::closing_407, true},
        {"NTLM, anything", start::ntlm, "Negotiate junk", {}, outcome::passed, false, "bob", "ntlm"},
        {"after Kerberos, no credentials", start::kerberos, "", {}, outcome::closing_407, false, "alice", "Kerberos"},
    };
    for (const auto& t : table) {
        SCOPED_TRACE(t.name);
        connection c;
        std::shared_ptr<scripted_verifier> held;
        if (t.from == start::in_progress) {
            held = std::make_shared<scripted_verifier>(t.script);
            c.session->browser().negotiate = held;
        } else {
            c.scripts.push_back(t.script);
        }
        auto& meta = c.session->tx().flow().meta;
        if (t.from == start::ntlm) meta = {"127.0.0.1", "bob", "ntlm", "", "127.0.0.1"};
        if (t.from == start::kerberos) meta = {"127.0.0.1", "alice", "Kerberos", "", "127.0.0.1"};
        // Whatever was pending gives way to the token of a completed exchange.
        if (t.expected == outcome::passed && !t.script.empty()) c.session->browser().nreply_token = "stale";
        const auto policy_before = c.session->tx().shared_policy().get();
        const auto kerberos = auth_counter(3), ntlm = auth_counter(4);

        const auto shot = c.authenticate(mode::negotiate, get(t.credentials));
        const auto reply = c.read_response();
        switch (t.expected) {
        case outcome::closing_407:
            EXPECT_EQ(shot.error, "");
            EXPECT_THAT(reply, StartsWith("HTTP/1.1 407 "));
            EXPECT_EQ(values_of(reply, "Proxy-Authenticate"), std::vector<std::string>{"Negotiate"});
            EXPECT_EQ(values_of(reply, "Connection"), std::vector<std::string>{"close"});
            EXPECT_THAT(reply, HasSubstr(negotiate_text));
            EXPECT_TRUE(c.closed());
            break;
        case outcome::intermediate_407:
            EXPECT_EQ(shot.error, "");
            EXPECT_THAT(reply, StartsWith("HTTP/1.1 407 "));
            EXPECT_EQ(values_of(reply, "Proxy-Authenticate"),
                      std::vector<std::string>{"Negotiate " + t.script.front().reply});
            EXPECT_TRUE(values_of(reply, "Connection").empty());
            EXPECT_THAT(reply, HasSubstr(intermediate_text));
            EXPECT_FALSE(c.closed(300ms));  // kept for the next token
            break;
        case outcome::passed:
            EXPECT_EQ(shot.error, "");
            EXPECT_THAT(reply, Not(StartsWith("HTTP/1.1 407")));
            EXPECT_FALSE(shot.has_credentials);
            EXPECT_EQ(values_of(reply, "Proxy-Authenticate"),
                      t.script.empty() || t.script.front().reply.empty()
                          ? std::vector<std::string>{}
                          : std::vector<std::string>{"Negotiate " + t.script.front().reply});
            break;
        case outcome::dropped:
            // The step's answer raises on the strand, where the error is logged and the connection goes.
            EXPECT_EQ(reply, "");
            EXPECT_TRUE(c.ended);
            break;
        }
        EXPECT_EQ(shot.meta.user_name, t.user);
        EXPECT_EQ(shot.meta.auth_package, t.package);
        EXPECT_EQ(shot.negotiate != nullptr, t.verifier_after);
        if (held && t.verifier_after) {
            EXPECT_EQ(shot.negotiate, held);
        }
        if (t.from == start::in_progress && !t.script.empty()) {
            ASSERT_EQ(held->seen().size(), 1u);
            EXPECT_EQ(held->seen()[0], (std::pair<std::int32_t, std::string>{1, "tok2"}));
        }
        // A new exchange starts only on a token, and with step 0.
        const bool started = t.from != start::in_progress && t.from != start::ntlm && !t.script.empty();
        ASSERT_EQ(c.made.size(), started ? 1u : 0u);
        if (started) {
            EXPECT_EQ(c.made[0]->seen(), (std::vector<std::pair<std::int32_t, std::string>>{{0, "tok1"}}));
        }
        // Only a new authentication chooses the policy again and is counted, once, by its package.
        const bool completed = t.expected == outcome::passed && t.from != start::ntlm;
        EXPECT_EQ(shot.policy_object != policy_before, completed);
        EXPECT_EQ(auth_counter(3) - kerberos, completed && std::string(t.package) == "Kerberos" ? 1u : 0u);
        EXPECT_EQ(auth_counter(4) - ntlm, completed && std::string(t.package) == "NTLM" ? 1u : 0u);
        EXPECT_THAT(reply, Not(HasSubstr("stale")));
    }
}

TEST(NegotiateExchange, TheIntermediateAnswerIsATransactionOfItsOwn) {
    connection c;
    c.scripts.push_back({{r::continue_needed, "chal", "", ""}});
    c.authenticate(mode::negotiate, get("Negotiate tok1"));
    ASSERT_THAT(c.read_response(), StartsWith("HTTP/1.1 407 "));
    ostrany::test::wait_until([&] { return !c.history->flows().empty(); });
    const auto flows = c.history->flows();
    ASSERT_EQ(flows.size(), 1u);
    ASSERT_TRUE(flows[0].response);
    EXPECT_EQ(flows[0].response->code, 407);
    EXPECT_TRUE(flows[0].response->made_by_proxy);
    EXPECT_EQ(flows[0].id, 1u);
}

TEST(NegotiateExchange, AFixedBodyIsDrainedBeforeTheIntermediateAnswer) {
    connection c;
    c.scripts.push_back({{r::continue_needed, "chal", "", ""}});
    const std::string head = "POST http://127.0.0.1:9/a HTTP/1.1\r\nHost: 127.0.0.1:9\r\n"
                             "Proxy-Authorization: Negotiate tok1\r\nContent-Length: 10\r\n\r\n";
    c.authenticate(mode::negotiate, head, "abc");
    EXPECT_EQ(c.read_response(200ms), "");  // 7 bytes are still missing
    c.send("defg");
    EXPECT_EQ(c.read_response(200ms), "");
    c.send("hij");
    EXPECT_THAT(c.read_response(), StartsWith("HTTP/1.1 407 "));
    EXPECT_FALSE(c.closed(300ms));
}

TEST(NegotiateExchange, BodiesAreDrainedAndWhatFollowsIsTheNextRequest) {
    // The bytes behind the body carry the browser's next token; losing them would end the exchange.
    const std::string next = "GET http://127.0.0.1:9/b HTTP/1.1\r\nHost: 127.0.0.1:9\r\n"
                             "Proxy-Authorization: Negotiate tok2\r\n\r\n";
    const struct {
        const char* name;
        const char* framing;
        std::vector<std::string> pieces;  // the first arrives with the head
    } cases[] = {
        {"fixed, next request behind it", "Content-Length: 10", {"0123456789" + next}},
        {"fixed, in pieces", "Content-Length: 10", {"012", "3456789" + next.substr(0, 7), next.substr(7)}},
        {"chunked, with extension and trailer", "Transfer-Encoding: chunked",
         {"4;x=y\r\nabcd\r\n0\r\nT: v\r\n\r\n" + next}},
        {"chunked, in pieces", "Transfer-Encoding: chunked", {"", "a\r\n0123", "456789\r\n", "0\r\n\r\n" + next}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        connection c;
        c.scripts.push_back({{r::continue_needed, "chal", "", ""}, {r::continue_needed, "chal2", "", ""}});
        const auto shot = c.authenticate(mode::negotiate,
                                         std::string("POST http://127.0.0.1:9/a HTTP/1.1\r\nHost: 127.0.0.1:9\r\n"
                                                     "Proxy-Authorization: Negotiate tok1\r\n") +
                                             k.framing + "\r\n\r\n",
                                         k.pieces.front());
        EXPECT_EQ(shot.error, "");
        for (std::size_t i = 1; i < k.pieces.size(); ++i) {
            if (i == 1) {  // the body is not complete yet
                EXPECT_EQ(c.read_response(100ms), "");
            }
            c.send(k.pieces[i]);
        }
        const auto first = c.read_response();
        EXPECT_THAT(first, StartsWith("HTTP/1.1 407 "));
        EXPECT_EQ(values_of(first, "Proxy-Authenticate"), std::vector<std::string>{"Negotiate chal"});
        const auto second = c.read_response();
        EXPECT_THAT(second, StartsWith("HTTP/1.1 407 "));
        EXPECT_EQ(values_of(second, "Proxy-Authenticate"), std::vector<std::string>{"Negotiate chal2"});
        ASSERT_EQ(c.made.size(), 1u);
        EXPECT_EQ(c.made[0]->seen(), (std::vector<std::pair<std::int32_t, std::string>>{{0, "tok1"}, {1, "tok2"}}));
    }
}

TEST(NegotiateExchange, ABadChunkedBodyDropsTheConnection) {
    connection c;
    c.scripts.push_back({{r::continue_needed, "chal", "", ""}});
    c.authenticate(mode::negotiate,
                   "POST http://127.0.0.1:9/a HTTP/1.1\r\nHost: 127.0.0.1:9\r\n"
                   "Proxy-Authorization: Negotiate tok1\r\nTransfer-Encoding: chunked\r\n\r\n",
                   "zz\r\n");
    EXPECT_TRUE(c.closed());
}

TEST(NegotiateExchange, ABrowserThatStopsSendingTheBodyIsLetGo) {
    connection c;
    c.session->services().limits.body_inactivity = 200ms;
    c.scripts.push_back({{r::continue_needed, "chal", "", ""}});
    c.authenticate(mode::negotiate,
                   "POST http://127.0.0.1:9/a HTTP/1.1\r\nHost: 127.0.0.1:9\r\n"
                   "Proxy-Authorization: Negotiate tok1\r\nContent-Length: 10\r\n\r\n",
                   "abc");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.closed(5000ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    ostrany::test::wait_until([&] { return !c.history->flows().empty(); });
    ASSERT_EQ(c.history->flows().size(), 1u);
    EXPECT_FALSE(c.history->flows()[0].response);
}

TEST(NegotiateExchange, ConstructorsCheckTheirPreconditions) {
    const auto raised = [](auto make) {
        try {
            make();
        } catch (const network::proxy_error& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    // A listener that authenticates nobody has no verifier: no exchange can run on it.
    temp_folder temp{"ostrany-auth"};
    auto services = ostrany::test::session_services(temp.path);
    services.authenticator.reset();
    auto ios = std::make_shared<asio::io_context>();
    auto s = std::make_shared<network::session>(ios, std::make_shared<network::strand_type>(asio::make_strand(*ios)),
                                                services);
    auto& sv = s->services();
    EXPECT_THAT(raised([&] { network::authenticating_request n(s, sv, s->tx()); }), HasSubstr("verifier is null"));
    EXPECT_THAT(raised([&] { network::authenticating_negotiate n(s, sv, s->browser(), s->tx()); }),
                HasSubstr("verifier is null"));
    EXPECT_THAT(raised([&] { network::authenticating_basic n(s, sv, s->tx()); }), HasSubstr("verifier is null"));
    EXPECT_THAT(raised([&] { network::authenticating_labels n(s, sv, s->tx()); }), HasSubstr("verifier is null"));
}

TEST(NegotiateExchange, DebugRecordsHoldNoTokens) {
    std::filesystem::path folder;
    std::string text;
    {
        connection c(3);
        folder = c.temp.path;
        c.scripts.push_back({{r::continue_needed, "SERVERSECRET", "", ""}});
        c.authenticate(mode::negotiate, get("Negotiate BROWSERSECRET"));
        ASSERT_THAT(c.read_response(), StartsWith("HTTP/1.1 407 "));
        c.browser.close();
        text = debug_text(folder);
    }
    ASSERT_THAT(text, HasSubstr("proceeding with negotiate"));
    EXPECT_THAT(text, HasSubstr("Proxy-Authenticate: Negotiate *** masked ***"));
    EXPECT_THAT(text, Not(HasSubstr("SECRET")));
}

TEST(NegotiateExchange, AFailedStepRecordsNoToken) {
    std::string text;
    {
        connection c(3);
        c.scripts.push_back({{r::failed, "", "", "AcceptSecurityContext failed"}});
        c.authenticate(mode::negotiate, get("Negotiate BROWSERSECRET"));
        ASSERT_THAT(c.read_response(), StartsWith("HTTP/1.1 407 "));
        EXPECT_TRUE(c.closed());
        text = debug_text(c.temp.path);
    }
    EXPECT_THAT(text, HasSubstr("failed to authenticate, error: AcceptSecurityContext failed"));
    EXPECT_THAT(text, HasSubstr("failed payload: *** masked ***"));
    EXPECT_THAT(text, Not(HasSubstr("BROWSERSECRET")));
}

// An origin on loopback that answers every request head with a short 200 and remembers the heads.
class small_origin {
public:
    small_origin() : acceptor_(ios_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        thread_ = std::thread([this] {
            for (;;) {
                tcp::socket c(ios_);
                boost::system::error_code ec;
                acceptor_.accept(c, ec);
                if (ec) return;
                timeval tv{0, 100'000};
                ::setsockopt(c.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                std::string in;
                char buf[4096];
                while (!stop_) {
                    const auto n = c.read_some(asio::buffer(buf), ec);
                    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
                    if (ec) break;
                    in.append(buf, n);
                    const auto end = in.find("\r\n\r\n");
                    if (end == std::string::npos) continue;
                    {
                        std::lock_guard lock(mutex_);
                        heads_.push_back(in.substr(0, end + 4));
                    }
                    in.erase(0, end + 4);
                    asio::write(c, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")), ec);
                }
            }
        });
    }
    ~small_origin() {
        stop_ = true;
        // Wakes the blocked accept; closing alone would not.
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        thread_.join();
        boost::system::error_code ignored;
        acceptor_.close(ignored);
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::vector<std::string> heads() {
        std::lock_guard lock(mutex_);
        return heads_;
    }

private:
    asio::io_context ios_;
    tcp::acceptor acceptor_;
    std::mutex mutex_;
    std::vector<std::string> heads_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(NegotiateExchange, TwoLegsOnOneConnectionAndTheUserIsInherited) {
    small_origin o;
    connection c;
    c.scripts.push_back({{r::continue_needed, "chal", "", ""}, {r::complete, "", "bob", "NTLM"}});
    const auto host = "127.0.0.1:" + std::to_string(o.port());
    const auto request = [&](const std::string& credentials) {
        std::string head = "GET http://" + host + "/ HTTP/1.1\r\nHost: " + host + "\r\n";
        if (!credentials.empty()) head += "Proxy-Authorization: " + credentials + "\r\n";
        return head + "\r\n";
    };
    c.authenticate(mode::negotiate, request("Negotiate tok1"));
    ASSERT_THAT(c.read_response(), StartsWith("HTTP/1.1 407 "));
    // The second token arrives on the kept connection and goes the session's whole road.
    c.send(request("Negotiate tok2"));
    const auto second = c.read_response();
    EXPECT_THAT(second, Not(StartsWith("HTTP/1.1 407")));
    ASSERT_EQ(c.made.size(), 1u);
    EXPECT_EQ(c.made[0]->seen(), (std::vector<std::pair<std::int32_t, std::string>>{{0, "tok1"}, {1, "tok2"}}));
    ASSERT_THAT(second, StartsWith("HTTP/1.1 200"));
    // A later request without credentials is the same user, with no new exchange.
    c.send(request(""));
    EXPECT_THAT(c.read_response(), StartsWith("HTTP/1.1 200"));
    c.send(request("Negotiate forged"));
    EXPECT_THAT(c.read_response(), StartsWith("HTTP/1.1 200"));
    EXPECT_EQ(c.made.size(), 1u);
    for (const auto& h : o.heads()) EXPECT_THAT(h, Not(HasSubstr("Proxy-Authorization"))) << h;
    c.browser.close();
    ostrany::test::wait_until([&] { return c.history->flows().size() >= 4; });
    const auto flows = c.history->flows();
    ASSERT_EQ(flows.size(), 4u);
    EXPECT_EQ(flows[0].response->code, 407);
    for (std::size_t i = 1; i < flows.size(); ++i) {
        EXPECT_EQ(flows[i].meta.user_name, "bob");
        EXPECT_EQ(flows[i].meta.auth_package, "NTLM");
    }
}

// ---- work on the worker pool ----

// Holds every caller of `wait` until `release`; counts the callers.
class gate {
public:
    void wait() {
        ++entered_;
        released_.wait();
    }
    void release() {
        std::call_once(once_, [this] { promise_.set_value(); });
    }
    int entered() const { return entered_; }
    bool reached(int n) const {
        ostrany::test::wait_until([&] { return entered_ >= n; });
        return entered_ >= n;
    }

private:
    std::promise<void> promise_;
    std::shared_future<void> released_ = promise_.get_future().share();
    std::once_flag once_;
    std::atomic<int> entered_{0};
};

// Lets the gate go before the connections (and the pool their sessions hold) go.
struct release_at_end {
    gate& g;
    ~release_at_end() { g.release(); }
};

// Users alice and bob; every digest of bob waits at the gate.
std::shared_ptr<auth::verifier> front_with(gate& bobs) {
    std::map<std::string, std::string> users{{"alice", auth::basic::stored_digest("alice", "wonderland")},
                                             {"bob", auth::basic::stored_digest("bob", "builder")}};
    auto digest = [&bobs](std::string_view user, std::string_view password) {
        if (user == "bob") bobs.wait();
        return auth::basic::stored_digest(user, password);
    };
    return std::make_shared<auth::verifier_impl>(
        std::make_shared<auth::basic::verifier2>(users, true, 3600, auth::basic::verifier2::clock{}, digest),
        std::make_shared<auth::labels::verifier1>(std::map<std::string, std::string>{}));
}

std::shared_ptr<workers::pool> small_pool(std::size_t threads, std::size_t queue) {
    workers::settings s;
    s.threads = threads;
    s.queue = queue;
    return workers::make_pool(s);
}

TEST(BasicOnWorkers, StalledDigestsDoNotHoldACachedUserOfTheSameThread) {
    gate bobs;
    const auto front = front_with(bobs);
    connection host(0, front);
    // alice is proven once, on a worker, and remembered.
    const auto first = host.authenticate(mode::basic, get("Basic " + basic("alice:wonderland")));
    EXPECT_EQ(first.meta.user_name, "alice");
    EXPECT_THAT(host.read_response(), Not(StartsWith("HTTP/1.1 407")));

    std::vector<std::unique_ptr<connection>> guessing;
    for (int i = 0; i < 8; ++i) {
        guessing.push_back(std::make_unique<connection>(0, front, &host));
        guessing.back()->authenticate(mode::basic, get("Basic " + basic("bob:guess" + std::to_string(i))), "", false);
    }
    release_at_end let_go{bobs};
    ASSERT_TRUE(bobs.reached(1));
    // The guesses wait at the gate, for bob's lock or in the pool's queue; alice goes on meanwhile.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        connection cached(0, front, &host);
        const auto shot = cached.authenticate(mode::basic, get("Basic " + basic("alice:wonderland")), "", false);
        EXPECT_EQ(shot.meta.user_name, "alice");  // decided on the strand, from the cache
        EXPECT_THAT(cached.read_response(), Not(StartsWith("HTTP/1.1 407")));
    }
    EXPECT_EQ(bobs.entered(), 1);  // one digest of bob at a time
    bobs.release();
    for (auto& g : guessing) {
        const auto reply = g->read_response();
        EXPECT_THAT(reply, StartsWith("HTTP/1.1 407 "));
        EXPECT_THAT(reply, HasSubstr(basic_text));
        EXPECT_TRUE(g->closed());
    }
    EXPECT_EQ(bobs.entered(), 8);
}

TEST(BasicOnWorkers, AFullQueueFailsThatRequestWithTheServiceUnavailablePage) {
    gate bobs;
    const auto front = front_with(bobs);
    connection host(0, front);
    host.pool = small_pool(1, 1);
    connection running(0, front, &host), queued(0, front, &host), refused(0, front, &host);
    release_at_end let_go{bobs};
    running.authenticate(mode::basic, get("Basic " + basic("bob:one")), "", false);
    ASSERT_TRUE(bobs.reached(1));
    queued.authenticate(mode::basic, get("Basic " + basic("bob:two")), "", false);
    refused.authenticate(mode::basic, get("Basic " + basic("bob:three")), "", false);
    const auto reply = refused.read_response();
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 503 "));
    EXPECT_TRUE(values_of(reply, "Proxy-Authenticate").empty());
    EXPECT_TRUE(refused.closed());
    bobs.release();
    EXPECT_THAT(running.read_response(), StartsWith("HTTP/1.1 407 "));
    EXPECT_THAT(queued.read_response(), StartsWith("HTTP/1.1 407 "));
}

// A step that waits at a gate, then fails.
class stalled_verifier final : public auth::negotiate::verifier {
public:
    explicit stalled_verifier(gate& g) : gate_(g) {}
    auth::negotiate::result step(auth::negotiate::token&) override {
        gate_.wait();
        return {"", "stalled", r::failed};
    }

private:
    gate& gate_;
};

TEST(NegotiateOnWorkers, AStalledStepDoesNotHoldAnotherSessionOfTheSameThread) {
    gate steps;
    connection host;
    host.session->browser().negotiate_factory = [&steps] { return std::make_shared<stalled_verifier>(steps); };
    connection other(0, nullptr, &host);
    release_at_end let_go{steps};
    host.authenticate(mode::negotiate, get("Negotiate tok1"), "", false);
    ASSERT_TRUE(steps.reached(1));
    other.scripts.push_back({{r::complete, "", "bob", "NTLM"}});
    other.authenticate(mode::negotiate, get("Negotiate tok9"), "", false);
    EXPECT_THAT(other.read_response(), Not(StartsWith("HTTP/1.1 407")));
    ASSERT_EQ(other.made.size(), 1u);
    EXPECT_EQ(other.made[0]->seen(), (std::vector<std::pair<std::int32_t, std::string>>{{0, "tok9"}}));
    steps.release();
    const auto reply = host.read_response();
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 407 "));
    EXPECT_EQ(values_of(reply, "Connection"), std::vector<std::string>{"close"});
}

TEST(NegotiateOnWorkers, AFullQueueFailsTheStepWithTheServiceUnavailablePage) {
    gate steps;
    connection host;
    host.pool = small_pool(1, 1);
    host.session->services().workers = host.pool;
    host.session->browser().negotiate_factory = [&steps] { return std::make_shared<stalled_verifier>(steps); };
    connection queued(0, nullptr, &host), refused(0, nullptr, &host);
    release_at_end let_go{steps};
    host.authenticate(mode::negotiate, get("Negotiate tok1"), "", false);
    ASSERT_TRUE(steps.reached(1));
    queued.scripts.push_back({{r::complete, "", "bob", "NTLM"}});
    queued.authenticate(mode::negotiate, get("Negotiate tok2"), "", false);
    refused.session->browser().negotiate = std::make_shared<scripted_verifier>(std::deque<turn>{});
    refused.authenticate(mode::negotiate, get("Negotiate tok3"), "", false);
    const auto reply = refused.read_response();
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 503 "));
    EXPECT_TRUE(refused.closed());
    steps.release();
    EXPECT_THAT(host.read_response(), StartsWith("HTTP/1.1 407 "));
    EXPECT_THAT(queued.read_response(), Not(StartsWith("HTTP/1.1 407")));
}

}  // namespace
