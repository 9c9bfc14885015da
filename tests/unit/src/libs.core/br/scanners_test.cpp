#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs.core/br/scanners.hpp"
#include "libs.core/flt/engines.hpp"
#include "libs/perf/counters.hpp"
#include "tests/unit/src/libs.core/br/stub_filter.hpp"
#include "tests/unit/support/perf_values.hpp"

namespace {

using ostrany::test::call_log;
using ostrany::test::stub_filter;
using answer = stub_filter::answer;
using slot = br::timings::slot;

using ostrany::test::fresh_timings;
using ostrany::test::untouched;

std::shared_ptr<br::request> request_for(const std::string& method) {
    auto r = std::make_shared<br::request>();
    r->method = method;
    r->url = method == "GET" ? "http://a.example/" : "a.example:443";
    return r;
}

// Each filter reports its own code plus 100 as its time, so a slot shows which filter wrote it.
struct holder_fixture {
    std::shared_ptr<call_log> log = std::make_shared<call_log>();
    std::map<std::string, std::shared_ptr<stub_filter>> f;
    std::shared_ptr<flt::engines> engines = std::make_shared<flt::engines>();

    std::shared_ptr<stub_filter> add(const std::string& name, std::uint32_t code) {
        auto s = std::make_shared<stub_filter>(name, log, code, code + 100);
        f[name] = s;
        return s;
    }
    std::uint32_t ms(const std::string& name) const { return code(name) + 100; }
    std::uint32_t code(const std::string& name) const {
        static const std::map<std::string, std::uint32_t> codes = {
            {"ads", 1},   {"prv", 19}, {"cats", 5}, {"iwf", 16}, {"ctiru", 7}, {"cust", 9},  {"tenants", 21},
            {"proto", 18}, {"geo", 12}, {"heu", 14}, {"yt", 22},  {"gsb", 13},  {"app", 3},   {"adv", 2},
            {"cnt", 8},   {"lang", 17}, {"htm", 15}, {"av", 4}};
        return codes.at(name);
    }
};

struct request_holder : holder_fixture {
    std::shared_ptr<br::cscanner> scanner;
    request_holder() {
        br::cscanner::filters m;
        m.ads = add("ads", 1);
        m.prv = add("prv", 19);
        m.cats = add("cats", 5);
        m.iwf = add("iwf", 16);
        m.ctiru = add("ctiru", 7);
        m.cust = add("cust", 9);
        m.tenants = add("tenants", 21);
        m.proto = add("proto", 18);
        m.geo = add("geo", 12);
        m.heu = add("heu", 14);
        m.yt = add("yt", 22);
        m.gsb = add("gsb", 13);
        m.app = add("app", 3);
        m.adv = add("adv", 2);
        scanner = std::make_shared<br::cscanner>(m);
    }
};

struct response_holder : holder_fixture {
    std::shared_ptr<br::oscanner> scanner;
    explicit response_holder(br::oscanner::sizes sizes = {}) {
        br::oscanner::filters m;
        m.cnt = add("cnt", 8);
        m.adv = add("adv", 2);
        m.lang = add("lang", 17);
        m.htm = add("htm", 15);
        m.av = add("av", 4);
        scanner = std::make_shared<br::oscanner>(m, sizes);
    }
};

// The request chain, with the slot each step writes.
const std::vector<std::pair<std::string, std::size_t>> request_steps = {
    {"cats", slot::cats}, {"app", slot::apph},   {"iwf", slot::iwf}, {"ctiru", slot::ctiru}, {"ads", slot::ads},
    {"prv", slot::prv},   {"cust", slot::cust},  {"proto", slot::protoh}, {"adv", slot::advh}, {"heu", slot::heu},
    {"gsb", slot::gsb},   {"tenants", slot::ten}, {"yt", slot::yt}};

std::vector<std::string> names_of(const std::vector<std::pair<std::string, std::size_t>>& steps, std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n && i < steps.size(); ++i) out.push_back(steps[i].first);
    return out;
}

TEST(RequestChain, RunsInOrderAndTunnelsSkipTheRestrictionFilters) {
    for (const std::string method : {"GET", "CONNECT", "connect"}) {
        request_holder h;
        auto t = fresh_timings();
        const auto v = h.scanner->scan_request(h.engines, {}, request_for(method), t);
        EXPECT_EQ(v, flt::empty_verdict()) << method;
        const bool tunnel = method != "GET";
        const std::size_t ran = tunnel ? request_steps.size() - 2 : request_steps.size();
        EXPECT_EQ(h.log->calls, names_of(request_steps, ran)) << method;
        for (std::size_t i = 0; i < request_steps.size(); ++i) {
            const auto& [name, s] = request_steps[i];
            EXPECT_EQ(t[s], i < ran ? std::int32_t(h.ms(name)) : untouched) << method << " " << name;
        }
        // The endpoint and response slots belong to other chains.
        for (auto s : {slot::appe, slot::protoe, slot::adve, slot::advo, slot::geo, slot::cnt, slot::av, slot::lang,
                       slot::htm})
            EXPECT_EQ(t[s], untouched) << method;
    }
}

TEST(RequestChain, TheFirstBlockEndsTheChainAndLeavesLaterSlotsAlone) {
    for (std::size_t i = 0; i < request_steps.size(); ++i) {
        request_holder h;
        const auto& name = request_steps[i].first;
        h.f[name]->request = answer::block;
        // A later filter that would block too is never asked.
        if (i + 1 < request_steps.size()) h.f[request_steps[i + 1].first]->request = answer::block;
        auto t = fresh_timings();
        const auto v = h.scanner->scan_request(h.engines, {}, request_for("GET"), t);
        if (name == "yt") {
            // The YouTube filter's verdict is never the chain's.
            EXPECT_EQ(v, flt::empty_verdict());
            EXPECT_EQ(h.log->calls, names_of(request_steps, request_steps.size()));
            continue;
        }
        EXPECT_EQ(v.action, flt::action::block) << name;
        EXPECT_EQ(v.filter, h.code(name)) << name;
        EXPECT_EQ(v.param1, name + " matched");
        EXPECT_EQ(v.param2, name + " detail");
        EXPECT_EQ(h.log->calls, names_of(request_steps, i + 1)) << name;
        for (std::size_t j = 0; j < request_steps.size(); ++j)
            EXPECT_EQ(t[request_steps[j].second], j <= i ? std::int32_t(h.ms(request_steps[j].first)) : untouched)
                << name << " then " << request_steps[j].first;
    }
}

TEST(RequestChain, ModifyVerdictsLetTheChainGoOnAndLeaveTheEmptyVerdict) {
    request_holder h;
    h.f["tenants"]->request = answer::modify;
    h.f["yt"]->request = answer::modify;
    h.f["cats"]->request = answer::modify;
    auto t = fresh_timings();
    EXPECT_EQ(h.scanner->scan_request(h.engines, {}, request_for("GET"), t), flt::empty_verdict());
    EXPECT_EQ(h.log->calls, names_of(request_steps, request_steps.size()));
}

TEST(RequestChain, AFailingFilterIsSkippedWithANote) {
    {
        request_holder h;
        h.f["cats"]->request = answer::raise;
        h.f["ads"]->request = answer::raise_empty;
        h.f["prv"]->request = answer::fail_open;
        h.f["proto"]->request = answer::block;
        auto t = fresh_timings();
        const auto v = h.scanner->scan_request(h.engines, {}, request_for("GET"), t);
        EXPECT_EQ(v.action, flt::action::block);
        EXPECT_EQ(v.filter, 18u);
        EXPECT_EQ(v.debug, "exception: cats broke; exception: n/a; prv service down");
        EXPECT_EQ(t[slot::cats], 0);
        EXPECT_EQ(t[slot::prv], std::int32_t(h.ms("prv")));
    }
    {
        // Nothing blocks: the note still comes back.
        request_holder h;
        h.f["gsb"]->request = answer::raise;
        auto t = fresh_timings();
        const auto v = h.scanner->scan_request(h.engines, {}, request_for("GET"), t);
        EXPECT_EQ(v.action, flt::action::none);
        EXPECT_EQ(v.debug, "exception: gsb broke");
        EXPECT_EQ(h.log->calls, names_of(request_steps, request_steps.size()));
    }
}

TEST(RequestChain, AProtocolErrorLeavesTheChainAfterItsCount) {
    {
        request_holder h;
        h.f["proto"]->request = answer::raise_protocol;
        auto t = fresh_timings();
        try {
            h.scanner->scan_request(h.engines, {}, request_for("GET"), t);
            ADD_FAILURE() << "no protocol error";
        } catch (const http::protocol_error& e) {
            EXPECT_STREQ(e.what(), "proto cannot parse");
        }
        EXPECT_EQ(h.log->calls, names_of(request_steps, 8));
        EXPECT_EQ(t[slot::protoh], 0);
        EXPECT_EQ(t[slot::advh], untouched);
    }
    {
        // The endpoint chain reads no Host or URL: there it is one more failure.
        request_holder h;
        h.f["geo"]->endpoints = answer::raise_protocol;
        auto t = fresh_timings();
        const auto v = h.scanner->scan_endpoints(h.engines, {}, request_for("GET"), {"192.0.2.1"}, t);
        EXPECT_EQ(v.action, flt::action::none);
        EXPECT_EQ(v.debug, "exception: geo cannot parse");
    }
}

TEST(EndpointChain, RunsInOrderStopsAtTheFirstBlockAndNotesFailures) {
    const std::vector<std::pair<std::string, std::size_t>> steps = {
        {"geo", slot::geo}, {"proto", slot::protoe}, {"app", slot::appe}, {"adv", slot::adve}};
    {
        request_holder h;
        auto t = fresh_timings();
        EXPECT_EQ(h.scanner->scan_endpoints(h.engines, {}, request_for("GET"), {"127.0.0.1"}, t), flt::empty_verdict());
        EXPECT_EQ(h.log->calls, names_of(steps, 4));
        for (const auto& [name, s] : steps) EXPECT_EQ(t[s], std::int32_t(h.ms(name))) << name;
        EXPECT_EQ(t[slot::apph], untouched);
        EXPECT_EQ(t[slot::protoh], untouched);
    }
    {
        request_holder h;
        h.f["geo"]->endpoints = answer::raise;
        h.f["app"]->endpoints = answer::block;
        auto t = fresh_timings();
        const auto v = h.scanner->scan_endpoints(h.engines, {}, request_for("GET"), {"127.0.0.1"}, t);
        EXPECT_EQ(v.filter, 3u);
        EXPECT_EQ(v.debug, "exception: geo broke");
        EXPECT_EQ(h.log->calls, names_of(steps, 3));
        EXPECT_EQ(t[slot::adve], untouched);
    }
}

std::shared_ptr<br::response> response_with(const char* content_type, std::int32_t code = 200) {
    auto r = std::make_shared<br::response>();
    r->code = code;
    if (content_type) r->headers.add("Content-Type", content_type);
    return r;
}

TEST(ResponseChain, TheLastStepIsTheHtmlFilterOnlyForACompletePage) {
    struct row {
        bool complete;
        const char* content_type;
        const char* last;
    };
    const row rows[] = {
        {true, "text/html; charset=utf-8", "htm"},
        {true, "Text/HTML", "htm"},
        {false, "text/html", "lang"},
        {true, "text/plain", "lang"},
        {true, nullptr, "lang"},
    };
    for (const auto& r : rows) {
        response_holder h;
        auto t = fresh_timings();
        h.scanner->scan_response(h.engines, {}, request_for("GET"), response_with(r.content_type), r.complete, t);
        EXPECT_EQ(h.log->calls, (std::vector<std::string>{"cnt", "adv", "av", r.last}))
            << r.complete << " " << (r.content_type ? r.content_type : "-");
        EXPECT_EQ(t[std::string(r.last) == "htm" ? slot::htm : slot::lang], std::int32_t(h.ms(r.last)));
        EXPECT_EQ(t[std::string(r.last) == "htm" ? slot::lang : slot::htm], untouched);
        EXPECT_EQ(t[slot::advo], std::int32_t(h.ms("adv")));
    }
}

TEST(ResponseChain, EarlyBlocksEndItAndTheLastVerdictIsReturnedWhateverItsAction) {
    {
        response_holder h;
        h.f["adv"]->response = answer::block;
        auto t = fresh_timings();
        const auto v =
            h.scanner->scan_response(h.engines, {}, request_for("GET"), response_with("text/html"), true, t);
        EXPECT_EQ(v.filter, 2u);
        EXPECT_EQ(h.log->calls, (std::vector<std::string>{"cnt", "adv"}));
        EXPECT_EQ(t[slot::av], untouched);
    }
    {
        // A page the HTML filter rewrote.
        response_holder h;
        h.f["htm"]->response = answer::modify;
        auto t = fresh_timings();
        const auto v =
            h.scanner->scan_response(h.engines, {}, request_for("GET"), response_with("text/html"), true, t);
        EXPECT_EQ(v.action, flt::action::modify);
        EXPECT_EQ(v.filter, 15u);
    }
    {
        // Response notes carry the message alone.
        response_holder h;
        h.f["cnt"]->response = answer::raise;
        h.f["lang"]->response = answer::raise;
        auto t = fresh_timings();
        const auto v =
            h.scanner->scan_response(h.engines, {}, request_for("GET"), response_with("text/plain"), true, t);
        EXPECT_EQ(v.action, flt::action::none);
        EXPECT_EQ(v.debug, "cnt broke; lang broke");
        EXPECT_EQ(t[slot::lang], 0);
    }
}

TEST(ResponseChain, WantedBodySizeIsTheLargestWishCappedAtTheBuffer) {
    const br::oscanner::sizes sizes{300, 5000, 7000, 1ull << 30};
    struct row {
        bool cnt, lang, htm, av;
        std::uint64_t expected;
    };
    const row rows[] = {
        {false, false, false, false, 0},
        {true, false, false, false, 300},
        {true, true, false, false, 5000},
        {true, true, true, false, 7000},
        {false, false, false, true, br::max_buffered_body},
        {true, false, true, false, 7000},
    };
    for (const auto& r : rows) {
        response_holder h(sizes);
        h.f["cnt"]->wants = r.cnt;
        h.f["lang"]->wants = r.lang;
        h.f["htm"]->wants = r.htm;
        h.f["av"]->wants = r.av;
        EXPECT_EQ(h.scanner->wanted_body_size(request_for("GET"), response_with("text/html")), r.expected)
            << r.cnt << r.lang << r.htm << r.av;
    }
}

TEST(ResponseChain, BodySizesOfAPolicy) {
    br::cfg::policy p;
    p.name = "default";
    p.rules.cnt.max_first_bytes = 0;
    p.rules.av.maxsize = 0;
    p.rules.lang.phr.maximum_size = 123456;
    auto s = br::oscanner_factory::body_sizes(p);
    EXPECT_EQ(s.cnt, 256u);
    EXPECT_EQ(s.av, 1048576u);
    EXPECT_EQ(s.lang, 123456u);
    EXPECT_EQ(s.htm, 123456u);
    // A policy asking for more than the buffer holds gets the buffer.
    p.rules.lang.phr.maximum_size = 1ull << 40;
    EXPECT_EQ(br::oscanner_factory::construct(p)->body_sizes().lang, br::max_buffered_body);
}

TEST(Holders, ADefaultPolicyBuildsEveryFilterInactive) {
    br::cfg::policy p;
    p.name = "default";
    const auto c = br::cscanner_factory::construct(p);
    const auto o = br::oscanner_factory::construct(p);
    auto engines = std::make_shared<flt::engines>();
    auto t = fresh_timings();
    // The protocol filter always runs: a proxy request to port 80 passes it.
    auto r = request_for("GET");
    r->style = br::proxy_style;
    EXPECT_EQ(c->scan_request(engines, {}, r, t), flt::empty_verdict());
    // Every other filter has nothing to do; the protocol filter's own time may round up to 1 ms.
    for (const auto& [name, s] : request_steps) {
        if (std::string_view(name) != "proto") {
            EXPECT_EQ(t[s], 0) << name;
        }
    }
    EXPECT_EQ(o->wanted_body_size(request_for("GET"), response_with("text/html")), 0u);
    for (const auto* f : {&o->members().cnt, &o->members().adv, &o->members().lang, &o->members().htm,
                          &o->members().av})
        EXPECT_TRUE(*f);
    // A holder is built from all of its filters.
    EXPECT_THROW(br::oscanner({}, {}), std::invalid_argument);
    EXPECT_THROW(br::cscanner({}), std::invalid_argument);
}

// Module k's counters of the filters set: total 7k+1, clean +2, blocked +3, failed +4.
std::uint64_t filter_counter(std::size_t module, std::uint32_t which) {
    for (const auto& [key, value] : ostrany::test::current_perf_values())
        if (key.first.find("Filter") != std::string::npos && key.second == 7 * module + which) return value;
    return 0;
}

TEST(Holders, CountersCountBlocksAndFailuresPerModule) {
    static const auto counters = perf::counters_factory::create();
    request_holder h;
    h.f["cats"]->request = answer::block;
    const auto blocked_before = filter_counter(slot::cats, 3);
    const auto app_before = filter_counter(slot::apph, 1);
    auto t = fresh_timings();
    h.scanner->scan_request(h.engines, {}, request_for("GET"), t);
    EXPECT_EQ(filter_counter(slot::cats, 3), blocked_before + 1);
    EXPECT_EQ(filter_counter(slot::apph, 1), app_before);  // never ran

    request_holder g;
    g.f["heu"]->request = answer::raise;
    const auto failed_before = filter_counter(slot::heu, 4);
    const auto clean_before = filter_counter(slot::gsb, 2);
    g.scanner->scan_request(g.engines, {}, request_for("GET"), t);
    EXPECT_EQ(filter_counter(slot::heu, 4), failed_before + 1);
    EXPECT_EQ(filter_counter(slot::gsb, 2), clean_before + 1);
}

}  // namespace
