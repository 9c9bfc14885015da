#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "include.core/records/proxy_error.hpp"
#include "libs.core/protocol/factory.hpp"
#include "libs/network_session/messages.hpp"
#include "tests/unit/support/session_fixture.hpp"

namespace {

using testing::HasSubstr;

using ostrany::test::request_of;

struct session_fixture {
    ostrany::test::temp_folder temp{"ostrany-replies"};
    std::shared_ptr<boost::asio::io_context> ios = std::make_shared<boost::asio::io_context>();
    std::shared_ptr<network::strand_type> strand =
        std::make_shared<network::strand_type>(boost::asio::make_strand(*ios));
    std::shared_ptr<network::session> session =
        std::make_shared<network::session>(ios, strand, ostrany::test::session_services(temp.path));
    network::transaction& tx = session->tx();
};

TEST(Timings, FourteenRequestTimingsAndTwentyTwoScanTimings) {
    network::flow_timings t;
    t.flow = {0, 9'000'000'000};
    t.ttfbc = {1'000'000, 3'999'999};
    t.parse = {5'000'000, 0};  // started, never ended
    EXPECT_EQ(network::timings_to_string(t),
              "ttfbc 2,parse -5,auth 0,scanc 0,resolve 0,endpoints 0,ttfbo 0,connect 0,handshake 0,imitate 0,"
              "upload 0,buffering 0,scano 0,download 0");
    network::filter_durations d;
    d[network::filter_durations::cats] = 7;
    d[network::filter_durations::htm] = -1;
    EXPECT_EQ(network::filter_timings_to_string(d),
              "ads 0,prv 0,cats 7,apph 0,appe 0,iwf 0,ctiru 0,cust 0,protoh 0,protoe 0,advh 0,adve 0,advo 0,heu 0,"
              "gsb 0,ten 0,yt 0,geo 0,cnt 0,av 0,lang 0,htm 4294967295");
}

// One-digit lists and the others are written alike, and a list never shows the last one's numbers.
TEST(Timings, EachNumberShownWhateverTheOthers) {
    const std::string zeros_before = "ttfbc 0,parse 0,auth 0,scanc 0,resolve 0,endpoints 0,ttfbo 0,connect 0,";
    const std::string zeros_after = ",imitate 0,upload 0,buffering 0,scano 0,download 0";
    const std::string ads_before = "ads 0,prv 0,cats 0,apph 0,appe 0,iwf 0,ctiru 0,cust 0,protoh 0,protoe 0,advh 0,"
                                   "adve 0,advo 0,heu 0,gsb 0,ten 0,yt 0,geo 0,cnt 0,av 0,";
    const struct {
        std::int64_t handshake_ns;
        std::int32_t lang_ms;
        const char* handshake;
        const char* lang;
    } cases[] = {
        {0, 0, "0", "0"},
        {9'999'999, 9, "9", "9"},
        {10'000'000, 10, "10", "10"},
        {-1'000'000, -1, "-1", "4294967295"},
        {3'000'000, 0, "3", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.handshake);
        network::flow_timings t;
        t.handshake = {0, c.handshake_ns};
        EXPECT_EQ(network::timings_to_string(t), zeros_before + "handshake " + c.handshake + zeros_after);
        network::filter_durations d;
        d[network::filter_durations::lang] = c.lang_ms;
        EXPECT_EQ(network::filter_timings_to_string(d), ads_before + "lang " + c.lang + ",htm 0");
    }
}

TEST(Categories, NamesInAlphabeticalOrder) {
    EXPECT_EQ(network::categories_to_string(0), "");
    EXPECT_EQ(network::categories_to_string((1ULL << 2) | (1ULL << 1)), "adult_themes_sexuality,advertising");
    EXPECT_EQ(network::categories_to_string(1ULL << 60), "");
}

TEST(FilterNames, KnownCodesAndRefusal) {
    EXPECT_EQ(flt::filter_to_string(1), "filter_ads");
    EXPECT_EQ(flt::filter_to_string(21), "filter_tenants");
    EXPECT_EQ(flt::filter_to_string(22), "filter_yt");
    for (std::uint32_t code : {0u, 23u}) {
        try {
            flt::filter_to_string(code);
            FAIL() << code;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "flt::filter_to_string - filter type unexpected " + std::to_string(code));
        }
    }
}

TEST(BodyPresent, KindsOfRequestBodies) {
    using k = network::body_kind;
    struct row {
        const char* head;
        k kind;
        std::uint64_t size;
    } rows[] = {
        {"CONNECT a:443 HTTP/1.1\r\nHost: a:443\r\nContent-Length: 0\r\n\r\n", k::no_body, 0},
        {"POST http://a/ HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", k::fixed_body, 0},
        {"CONNECT a:443 HTTP/1.1\r\nHost: a:443\r\nContent-Length: 5\r\n\r\n", k::fixed_body, 5},
        {"POST http://a/ HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", k::chuncked_body, 0},
        {"POST http://a/ HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\n\r\n", k::chuncked_body, 0},
        {"POST http://a/ HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", k::chuncked_body, 0},
        {"GET http://a/ HTTP/1.1\r\nHost: a\r\n\r\n", k::no_body, 0},
    };
    for (const auto& r : rows) {
        const auto b = network::body_present(*request_of(r.head));
        EXPECT_EQ(b.kind, r.kind) << r.head;
        EXPECT_EQ(b.size, r.size) << r.head;
    }
    for (const char* coding : {"gzip", "chunked, gzip"}) {
        const auto req = request_of(std::string("POST http://a/ HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: ") + coding +
                                    "\r\n\r\n");
        try {
            network::body_present(*req);
            FAIL() << coding;
        } catch (const network::proxy_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("body_present - unknown Transfer-Encoding: ") + coding);
        }
    }
}

TEST(CloseRequests, ClientAndOrigin) {
    struct row {
        const char* head;
        std::int32_t style;
        bool close;
    } rows[] = {
        {"GET http://a/ HTTP/1.1\r\nHost: a\r\nProxy-Connection: close\r\n\r\n", br::proxy_style, true},
        {"GET http://a/ HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", br::proxy_style, false},
        {"GET http://a/ HTTP/1.1\r\nHost: a\r\nProxy-Connection: closed\r\n\r\n", br::proxy_style, false},
        {"GET / HTTP/1.1\r\nHost: a\r\nConnection: CLOSE\r\n\r\n", br::origin_style, true},
        {"GET / HTTP/1.1\r\nHost: a\r\nProxy-Connection: close\r\n\r\n", br::origin_style, false},
    };
    for (const auto& r : rows) EXPECT_EQ(network::client_asked_to_close(request_of(r.head, r.style)), r.close) << r.head;
    EXPECT_TRUE(network::client_asked_to_close(nullptr));
    EXPECT_TRUE(network::origin_asked_to_close(*network::make_response("HTTP/1.1 200 OK\r\nConnection: Close\r\n\r\n")));
    EXPECT_FALSE(network::origin_asked_to_close(*network::make_response("HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n")));
    EXPECT_FALSE(network::origin_asked_to_close(*network::make_response("HTTP/1.1 200 OK\r\n\r\n")));
}

TEST(NextFlow, KeepsWhoAndWhereOnly) {
    session_fixture fx;
    fx.tx.first();
    auto& f = fx.tx.flow();
    f.style = br::origin_style;
    f.meta = {"10.0.0.1", "alice", "auth_certs", "192.0.2.1", "10.0.0.2", 5, 6, 7, 8};
    f.timings.parse = {1, 2};
    f.durations[0] = 4;
    f.request = std::make_shared<br::request>();
    f.response = std::make_shared<br::response>();
    fx.tx.next();
    const auto& n = fx.tx.flow();
    EXPECT_EQ(n.id, 2u);
    EXPECT_EQ(fx.tx.records(), 2u);
    EXPECT_EQ(n.style, br::origin_style);
    EXPECT_EQ(n.meta, (network::flow_meta{"10.0.0.1", "alice", "auth_certs", "192.0.2.1", "10.0.0.2", 0, 0, 0, 0}));
    EXPECT_EQ(n.timings.parse, network::timing_pair{});
    EXPECT_NE(n.timings.flow.start, 0);
    EXPECT_EQ(n.durations, network::filter_durations{});
    EXPECT_FALSE(n.request);
    EXPECT_FALSE(n.response);
}

TEST(PageVariables, WithoutRequestSomeAreEmptyAndSomeAbsent) {
    session_fixture f;
    f.tx.flow().id = 1;
    f.tx.flow().meta.user_ip = "127.0.0.1";
    network::page_variables v;
    network::fill_page_variables(f.tx, 400, v);
    for (const char* name : {"POLICY", "REASON", "FLOW_ID", "URI", "CATEGORIES", "TIMINGS"}) {
        ASSERT_TRUE(v.contains(name)) << name;
        EXPECT_EQ(v[name], "") << name;
    }
    for (const char* name : {"APP", "FILTER_TIMINGS", "FILTER", "RESULT_ID", "RESULT_INFO", "BYPASS", "DEBUG_INFO"})
        EXPECT_FALSE(v.contains(name)) << name;
    EXPECT_EQ(v["SESSION_ID"], std::to_string(f.session->id()));
    EXPECT_EQ(v["USER_IP"], "127.0.0.1");
}

TEST(PageVariables, BlockedRequestAndBlockedResponse) {
    session_fixture f;
    auto settings = *f.session->services().settings;
    settings.bypass_plain = "<plain bypass>";
    settings.bypass_token = "<token bypass>";
    f.session->services().settings = std::make_shared<const network::listener_config>(settings);
    f.tx.flow().request = request_of("GET http://a/x HTTP/1.1\r\nHost: a\r\n\r\n");
    auto& rv = f.tx.flow().request->verdict;
    rv.blocked = 1;
    rv.filter = 5;
    rv.param1 = "a";
    rv.param2 = "adult";
    rv.bypass = br::verdict::bypass_offered;
    network::page_variables v;
    network::fill_page_variables(f.tx, 403, v);
    EXPECT_EQ(v["FILTER"], "filter_cats");
    EXPECT_EQ(v["RESULT_ID"], "block");
    EXPECT_EQ(v["RESULT_INFO"], "what blocked: a and why: adult");
    EXPECT_EQ(v["BYPASS"], "<plain bypass>");
    EXPECT_EQ(v["URI"], "http://a/x");

    rv = br::verdict{};
    f.tx.flow().response = network::make_response("HTTP/1.1 200 OK\r\n\r\n");
    auto& pv = f.tx.flow().response->verdict;
    pv.blocked = 1;
    pv.filter = 4;
    pv.param1 = "eicar";
    pv.param2 = "virus";
    pv.bypass = br::verdict::bypass_with_token;
    v.clear();
    network::fill_page_variables(f.tx, 403, v);
    EXPECT_EQ(v["FILTER"], "filter_av");
    EXPECT_EQ(v["RESULT_INFO"], "what and why: eicar - virus");
    EXPECT_EQ(v["BYPASS"], "<token bypass>");
    v.clear();
    network::fill_page_variables(f.tx, 502, v);
    EXPECT_FALSE(v.contains("FILTER"));
}

TEST(InformationalHeaders, SetInPlaceAndNegotiateTokenSentOnce) {
    session_fixture f;
    f.tx.flow().id = 2;
    f.tx.flow().style = br::proxy_style;
    f.session->browser().nreply_token = "TOKEN";
    http::headers h{{"x-ostrany-requestid", "old"}, {"X-Other", "1"}};
    network::add_informational_headers(f.tx, h);
    network::add_negotiate_header(f.session->browser(), f.tx, h);
    std::vector<std::string> names;
    for (const auto& x : h) names.push_back(x.name);
    EXPECT_THAT(names, testing::ElementsAre("x-ostrany-requestid", "X-Other", "X-Ostrany-SessionID",
                                            "X-Ostrany-RequestTimings", "X-Ostrany-ScanTimings", "Proxy-Authenticate"));
    EXPECT_EQ(*h.find("X-Ostrany-RequestID"), "2");
    EXPECT_EQ(*h.find("Proxy-Authenticate"), "Negotiate TOKEN");
    http::headers again;
    network::add_negotiate_header(f.session->browser(), f.tx, again);
    EXPECT_FALSE(again.contains("Proxy-Authenticate"));
}

TEST(MakeResponse, ProxyAnswersAreMarkedAndBadTextIsKept) {
    const auto ok = network::make_response("HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\nbody");
    EXPECT_EQ(ok->code, 400);
    EXPECT_TRUE(ok->made_by_proxy);
    const auto bad = network::make_response("not a response");
    EXPECT_FALSE(bad->made_by_proxy);
}

}  // namespace

#include <filesystem>

#include "libs/network_session/responder.hpp"
#include "tests/unit/support/blocking_processor.hpp"

namespace {

TEST(BlockPage, ShowsTheBlockingVerdictEscaped) {
    session_fixture f;
    ostrany::test::blocking_processor policy({"blocked.example"});
    const auto responder = network::responder_factory::construct(
        (std::filesystem::path(OSTRANY_SOURCE_DIR) / "src.res/opt/ostrany/etc").string());
    for (const char* host : {"blocked.example", "fine.example"}) {
        auto& request = f.tx.flow().request;
        request = request_of(std::string("GET http://") + host + "/<x> HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
        request->verdict = policy.scan_request(*request);
        request->policy = policy.get_name();
        network::error_reply reply;
        reply.code = 403;
        network::fill_page_variables(f.tx, 403, reply.variables);
        const auto page = responder->select_template(reply);
        const bool blocked = std::string(host) == "blocked.example";
        EXPECT_THAT(page, HasSubstr(blocked ? "<td>block</td>" : "<td>forward</td>")) << host;
        EXPECT_THAT(page, HasSubstr(blocked ? "<td>filter_cats</td>" : "<td>filter_none</td>")) << host;
        EXPECT_THAT(page, HasSubstr("/&lt;x&gt;")) << host;
        EXPECT_THAT(page, HasSubstr("<td>blocking</td>")) << host;
    }
}

}  // namespace
