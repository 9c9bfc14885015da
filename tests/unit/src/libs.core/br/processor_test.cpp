#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs.core/br/gray/engine.hpp"
#include "libs.core/br/policies.hpp"
#include "libs.core/br/processor.hpp"
#include "libs.core/flt/engines.hpp"
#include "libs.core/ldap/library.hpp"
#include "tests/unit/src/libs.core/br/stub_filter.hpp"
#include "tests/unit/support/error_of.hpp"

namespace {

using ostrany::test::call_log;
using ostrany::test::error_of;
using ostrany::test::stub_filter;
using answer = stub_filter::answer;

// One request filter and one response filter of the given codes; the other slots stay pending.
struct policy_fixture {
    std::shared_ptr<call_log> log = std::make_shared<call_log>();
    std::shared_ptr<stub_filter> request_filter;
    std::shared_ptr<stub_filter> endpoint_filter;
    std::shared_ptr<stub_filter> response_filter;
    br::cfg::policy record;
    std::shared_ptr<flt::engines> engines = std::make_shared<flt::engines>();
    network::flow_meta meta{"10.1.2.3", "", "", "192.0.2.9", ""};
    br::timings timings;

    explicit policy_fixture(std::uint32_t request_code = 5, std::uint32_t response_code = 8) {
        record.name = "office";
        request_filter = std::make_shared<stub_filter>("request", log, request_code, 1);
        endpoint_filter = std::make_shared<stub_filter>("endpoints", log, 12, 1);
        response_filter = std::make_shared<stub_filter>("response", log, response_code, 1);
    }

    std::shared_ptr<br::processor> make() {
        auto c = std::make_shared<br::compiled_policy>();
        c->record = record;
        c->detectors = {br::wl::detector_factory::construct(record.exclusions),
                        br::gl::detector_factory::construct(record.bypass)};
        // The other slots hold a filter that passes everything and logs nowhere.
        const auto idle = std::make_shared<stub_filter>("idle", std::make_shared<call_log>(), 0, 0);
        br::cscanner::filters r{idle, idle, idle, idle, idle, idle, idle, idle, idle, idle, idle, idle, idle, idle};
        // Slot ads: the image rule looks at codes 1 and 19 whichever slot reports them.
        r.ads = request_filter;
        r.geo = endpoint_filter;
        c->requests = std::make_shared<br::cscanner>(r);
        br::oscanner::filters o{idle, idle, idle, idle, idle};
        o.cnt = response_filter;
        c->responses = std::make_shared<br::oscanner>(o, br::oscanner::sizes{512, 0, 0, 0});
        return br::policy_factory::construct(c, "exact match of IPv4 10.1.2.3");
    }
};

std::shared_ptr<br::request> get(const std::string& url = "http://ads.example/banner") {
    auto r = std::make_shared<br::request>();
    r->method = "GET";
    r->url = url;
    r->style = br::proxy_style;
    r->categories = 4;
    return r;
}

std::shared_ptr<br::response> ok() {
    auto r = std::make_shared<br::response>();
    r->code = 200;
    return r;
}

TEST(Processor, ABlockBecomesTheTransactionVerdict) {
    policy_fixture f(9);
    f.request_filter->request = answer::block;
    f.record.bypass.bypass_allowed = true;
    auto p = f.make();
    auto request = get();
    const auto v = p->scan_request_headers(f.engines, f.meta, request, f.timings);
    EXPECT_EQ(v.blocked, 1u);
    EXPECT_EQ(v.filter, 9u);
    EXPECT_EQ(v.param1, "request matched");
    EXPECT_EQ(v.param2, "request detail");
    EXPECT_EQ(v.bypass, br::verdict::bypass_offered);
    EXPECT_FALSE(v.as_image);
    EXPECT_EQ(v.debug, "");
    EXPECT_EQ(request->policy, "office");
    EXPECT_EQ(request->reason, "exact match of IPv4 10.1.2.3");
    EXPECT_EQ(f.timings[br::timings::ads], 1);
}

TEST(Processor, ModifyLeavesNoTraceAndFailuresLeaveTheirNote) {
    {
        policy_fixture f;
        f.request_filter->request = answer::modify;
        auto p = f.make();
        EXPECT_EQ(p->scan_request_headers(f.engines, f.meta, get(), f.timings), br::verdict());
    }
    {
        policy_fixture f;
        f.request_filter->request = answer::raise;
        f.endpoint_filter->endpoints = answer::raise_empty;
        f.response_filter->response = answer::raise;
        auto p = f.make();
        auto request = get();
        auto v = p->scan_request_headers(f.engines, f.meta, request, f.timings);
        EXPECT_EQ(v.blocked, 0u);
        EXPECT_EQ(v.filter, 23u);
        EXPECT_EQ(v.debug, "exception: request broke");
        v = p->scan_request_endpoints(f.engines, f.meta, request, {"192.0.2.9"}, f.timings);
        EXPECT_EQ(v.blocked, 0u);
        EXPECT_EQ(v.debug, "exception: n/a");
        v = p->scan_response(f.engines, f.meta, request, ok(), 1, f.timings);
        EXPECT_EQ(v.blocked, 0u);
        EXPECT_EQ(v.debug, "response broke");
    }
}

TEST(Processor, AHostTheParserRefusesLeavesTheScanAsAProtocolError) {
    br::cfg::policy record;
    record.name = "default";
    record.rules.proto.block_domain_fronting = true;
    const auto p = br::policy_factory::construct(record, "default");
    auto request = get("http://site.example/");
    request->headers.add("Host", "site example");
    br::timings timings;
    try {
        p->scan_request_headers(std::make_shared<flt::engines>(), {}, request, timings);
        ADD_FAILURE() << "no protocol error";
    } catch (const http::protocol_error& e) {
        EXPECT_STREQ(e.what(), "http::get_host_from_header - cannot parse the Host header: http://site example/");
    }
    request->headers.set("Host", "site.example");
    EXPECT_EQ(p->scan_request_headers(std::make_shared<flt::engines>(), {}, request, timings).blocked, 0u);
}

TEST(Processor, SkipFilterRunsNoFilterButWritesThePolicy) {
    policy_fixture f;
    f.record.skip_filter = true;
    f.request_filter->request = answer::block;
    f.endpoint_filter->endpoints = answer::block;
    f.response_filter->response = answer::block;
    f.response_filter->wants = true;
    auto p = f.make();
    auto request = get();
    auto response = ok();
    EXPECT_EQ(p->scan_request_headers(f.engines, f.meta, request, f.timings), br::verdict());
    EXPECT_EQ(p->scan_request_endpoints(f.engines, f.meta, request, {"192.0.2.9"}, f.timings), br::verdict());
    EXPECT_EQ(p->wanted_body_size(request, response), 0u);
    EXPECT_EQ(p->scan_response(f.engines, f.meta, request, response, 1, f.timings), br::verdict());
    EXPECT_TRUE(f.log->calls.empty());
    EXPECT_EQ(request->policy, "office");
    EXPECT_EQ(response->policy, "office");
    EXPECT_EQ(response->reason, "exact match of IPv4 10.1.2.3");
}

TEST(Processor, AnExcludedRequestRunsItsChainsWithNoFilterEnabled) {
    policy_fixture f;
    auto p = f.make();
    auto request = get();
    // As the exclusion detection leaves it.
    request->excludes = br::exclude_filter;
    p->scan_request_endpoints(f.engines, f.meta, request, {"192.0.2.9"}, f.timings);
    ASSERT_EQ(f.log->enabled_empty.size(), 1u);
    EXPECT_TRUE(f.log->enabled_empty[0]);
    request->excludes = 0;
    p->scan_request_endpoints(f.engines, f.meta, request, {"192.0.2.9"}, f.timings);
    EXPECT_FALSE(f.log->enabled_empty.back());
}

TEST(Processor, EndpointsWithoutAddressesOrRequestAreNotScanned) {
    policy_fixture f;
    f.endpoint_filter->endpoints = answer::block;
    auto p = f.make();
    EXPECT_EQ(p->scan_request_endpoints(f.engines, f.meta, get(), {}, f.timings), br::verdict());
    EXPECT_EQ(p->scan_request_endpoints(f.engines, f.meta, nullptr, {"192.0.2.9"}, f.timings), br::verdict());
    EXPECT_TRUE(f.log->calls.empty());
    EXPECT_EQ(p->scan_request_endpoints(f.engines, f.meta, get(), {"192.0.2.9"}, f.timings).filter, 12u);
}

TEST(Processor, ResponseBlocksOfferABypassButNeverAnImage) {
    policy_fixture f(1, 1);
    f.response_filter->response = answer::block;
    f.response_filter->wants = true;
    f.record.bypass.bypass_allowed = true;
    f.record.bypass.validate_token = true;
    auto p = f.make();
    auto request = get();
    request->headers.add("Accept", "image/png");
    EXPECT_EQ(p->wanted_body_size(request, ok()), 512u);
    EXPECT_EQ(p->wanted_body_size(nullptr, ok()), 0u);
    const auto v = p->scan_response(f.engines, f.meta, request, ok(), 0, f.timings);
    EXPECT_EQ(v.blocked, 1u);
    EXPECT_EQ(v.bypass, br::verdict::bypass_with_token);
    EXPECT_FALSE(v.as_image);
}

TEST(Processor, BypassMode) {
    struct row {
        bool allowed, validate;
        const char* cleared;  // a filter name of the policy's list, or nullptr
        std::uint32_t code;
        std::uint32_t expected;
    };
    const row rows[] = {
        {false, false, nullptr, 5, 0},
        {true, false, nullptr, 5, 1},
        {true, true, nullptr, 5, 2},
        {true, true, nullptr, 2, 0},            // the advanced rules never
        {true, false, "filter_cats", 5, 0},     // listed: no bypass for that filter
        {true, false, "filter_cats", 13, 1},    // but for the others
        {true, false, nullptr, 23, 0},          // no filter
    };
    for (const auto& r : rows) {
        br::gl::config c;
        c.bypass_allowed = r.allowed;
        c.validate_token = r.validate;
        if (r.cleared) c.filters.reset(flt::filter_from_string(r.cleared));
        EXPECT_EQ(br::bypass_mode(c, r.code), r.expected) << r.allowed << r.validate << r.code;
    }
}

TEST(Processor, ImageGuess) {
    const char* chrome = "Mozilla/5.0 Chrome/120.0 Safari/537.36";
    struct row {
        const char* url;
        const char* host;
        const char* accept;
        const char* agent;
        bool heuristics;
        bool expected;
    };
    const row rows[] = {
        {"http://a.example/x", "a.example", "image/webp,*/*", "", false, true},  // said so, heuristics off
        {"http://a.example/x", "a.example", "image", "", true, false},          // too short for "image/"
        {"http://a.example/x", "a.example", "text/.js", chrome, true, false},
        {"http://a.example/x", "a.example", "*/*", chrome, true, true},
        {"http://a.example/x", "a.example", "*/*", chrome, false, false},
        {"http://a.example/x", "a.example", "*/*", "Firefox/120", true, false},
        {"http://a.example/x", "a.example", "text/html", chrome, true, false},
        {"http://a.example/app.JS?v=1", "a.example", "*/*", chrome, true, false},
        {"http://a.example/s.css", "a.example", "*/*", chrome, true, false},
        {"http://a.example/f.swf", "a.example", "*/*", chrome, true, false},
        {"http://a.example/x?f=a.js", "a.example", "*/*", chrome, true, true},  // only the path counts
        {"http://x/", "Stats.G.DoubleClick.net", "*/*", chrome, true, false},
        {"http://x/", "pagead2.googlesyndication.com", "*/*", chrome, true, false},
        {"http://x/", "www.googletagservices.com", "*/*", chrome, true, false},
        {"http://x/", "www.youtube.com", "*/*", chrome, true, false},
        {"http://x/", "i.ytimg.com", "*/*", chrome, true, false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(br::guess_image_request(r.url, r.host, r.accept, r.agent, r.heuristics), r.expected)
            << r.url << " " << r.host << " " << r.accept;
}

TEST(Processor, OnlyAdAndPrivacyBlocksAreAnsweredAsImages) {
    struct row {
        std::uint32_t code;
        bool replace_with_image;
        bool expected;
    };
    const row rows[] = {{1, true, true}, {19, true, true}, {5, true, false}, {1, false, false}};
    for (const auto& r : rows) {
        policy_fixture f(r.code);
        f.request_filter->request = answer::block;
        f.record.scanning.replace_with_image = r.replace_with_image;
        auto p = f.make();
        auto request = get();
        request->headers.add("Accept", "image/avif,image/webp");
        EXPECT_EQ(p->scan_request_headers(f.engines, f.meta, request, f.timings).as_image, r.expected)
            << r.code << r.replace_with_image;
    }
}

TEST(Processor, ScanContextFollowsTheRequest) {
    network::flow_meta meta{"10.0.0.1", "bob", "", "192.0.2.1", ""};
    br::request r;
    r.categories = 1 << 9;
    r.app = "mail";
    const br::gl::config bypass;
    auto c = br::make_scan_context(meta, r, bypass);
    EXPECT_EQ(c.categories, 1 << 9);
    EXPECT_EQ(c.app, "mail");
    EXPECT_EQ(c.user_ip, "10.0.0.1");
    EXPECT_EQ(c.origin_ip, "192.0.2.1");
    EXPECT_EQ(c.enabled.to_ulong(), flt::all_filters);
    r.excludes = br::exclude_filter | br::exclude_auth;
    EXPECT_TRUE(br::make_scan_context(meta, r, bypass).enabled.none());
}

TEST(Processor, Construction) {
    br::cfg::policy p;
    EXPECT_EQ(error_of([&] { br::policy_factory::construct(p, "default"); }),
              "policy_factory::construct - policy name is empty");
    p.name = "default";
    p.skip_auth = true;
    const auto processor = br::policy_factory::construct(p, "default");
    EXPECT_EQ(processor->get_name(), "default");
    EXPECT_TRUE(processor->skip_auth());
    EXPECT_TRUE(processor->skip_auth_for({}, get()));
    EXPECT_EQ(error_of([&] { processor->scan_request(nullptr, {}, get(), *std::make_unique<br::timings>()); }),
              "processor::scan_request - step3 not impl");
}

TEST(Processor, BypassTokenOfARequest) {
    struct row {
        std::vector<std::pair<const char*, const char*>> headers;
        const char* token;
    };
    const row rows[] = {
        {{{"X-Tesmarq-ByPass", "abc"}}, "abc"},
        {{{"x-tesmarq-bypass", "abc"}, {"X-Tesmarq-ByPass", "second"}}, "abc"},
        {{{"Cookie", "a=1; X-Tesmarq-ByPass = tok3n ; b=2"}}, "tok3n"},
        {{{"Cookie", "X-Tesmarq-ByPass=tok3n"}}, "tok3n"},
        {{{"Cookie", "a=1;X-Tesmarq-ByPass=v=w"}}, "v"},           // the second "="-part
        {{{"Cookie", "x-tesmarq-bypass=tok3n; a=b"}}, ""},          // the cookie name is case-sensitive
        {{{"Cookie", "X-Tesmarq-ByPassed=1; a=b"}}, ""},
        {{{"Cookie", "X-Tesmarq-ByPass"}}, ""},                     // shorter than 18
        {{{"Cookie", "junk; X-Tesmarq-ByPass; a"}}, ""},
        {{{"Cookie", "aX-Tesmarq-ByPass=tok3n"}}, ""},               // names are compared whole
        {{{"Cookie", "a=X-Tesmarq-ByPass=tok3n"}}, ""},
        {{{"Cookie", "a=1"}, {"Cookie", "X-Tesmarq-ByPass=second"}}, "second"},
        {{{"X-Tesmarq-ByPass", ""}, {"Cookie", "X-Tesmarq-ByPass=from-cookie"}}, "from-cookie"},
        {{{"X-Tesmarq-ByPass", "header"}, {"Cookie", "X-Tesmarq-ByPass=from-cookie"}}, "header"},
        {{}, ""},
    };
    for (const auto& r : rows) {
        br::request q;
        for (const auto& [n, v] : r.headers) q.headers.add(n, v);
        EXPECT_EQ(br::bypass_token_from_request(q), r.token) << (r.headers.empty() ? "" : r.headers.back().second);
    }
}

TEST(Processor, TheBypassCookieIsRemovedFromTheForwardedCookies) {
    struct row {
        std::vector<const char*> cookies;
        std::vector<std::string> left;
    };
    const row rows[] = {
        {{"a=1; X-Tesmarq-ByPass=tok3n; b=2"}, {"a=1; b=2"}},
        {{"X-Tesmarq-ByPass=tok3n"}, {}},
        {{"a=1", "X-Tesmarq-ByPass = tok3n ;", "b=2"}, {"a=1", "b=2"}},
        {{"aX-Tesmarq-ByPass=1;  b=2"}, {"aX-Tesmarq-ByPass=1;  b=2"}},  // not the token: left as it came
    };
    for (const auto& r : rows) {
        br::request q;
        q.headers.add("Host", "h");
        for (const char* c : r.cookies) q.headers.add("Cookie", c);
        br::remove_bypass_cookie(q);
        EXPECT_EQ(q.headers.get_all("Cookie"), r.left) << r.cookies.front();
        EXPECT_EQ(q.headers.find("Host") ? *q.headers.find("Host") : "", "h");
    }
}

TEST(Processor, RefererHost) {
    struct row {
        const char* referer;  // nullptr: none
        const char* host;
    };
    const row rows[] = {
        {"http://Portal.Example/page?x=1", "portal.example"},
        {"HTTPS://a.example:8443/", "a.example"},
        {"news.example/story/1", "news.example"},  // no scheme: read as http://
        {"http://[2001:DB8::1]:80/", "2001:db8::1"},
        {"http://Host.Example:99999/x", "host.example"},  // refused by the strict reader, not by the parser
        {"", ""},
        {nullptr, ""},
        {"http://", ""},
    };
    for (const auto& r : rows) {
        br::request q;
        if (r.referer) q.headers.add("Referer", r.referer);
        EXPECT_EQ(br::referer_host(q), r.host) << (r.referer ? r.referer : "(none)");
    }
}

TEST(Processor, EnabledFiltersAfterAGrant) {
    br::gl::config c;
    c.filters.reset(flt::filter_cust);  // a custom-list block offers no bypass
    const auto enabled = br::enabled_after_grant(c);
    EXPECT_TRUE(enabled.test(flt::filter_cust));
    EXPECT_TRUE(enabled.test(flt::filter_adv));  // never bypassed
    EXPECT_FALSE(enabled.test(flt::filter_cats));
    EXPECT_EQ(enabled.count(), 2u);
    network::flow_meta meta;
    br::request r;
    r.excludes = br::exclude_filter;
    r.bypass_grant = true;
    EXPECT_EQ(br::make_scan_context(meta, r, c).enabled, enabled);
    r.bypass_grant = false;
    EXPECT_TRUE(br::make_scan_context(meta, r, c).enabled.none());
}

// A policy whose bypass is allowed, over a real bypass-token engine.
struct grant_fixture : policy_fixture {
    grant_fixture() : policy_fixture(5, 8) {
        record.bypass.bypass_allowed = true;
        record.bypass.filters.reset(flt::filter_cust);
        flt::cfg::gray_engine g;
        engines->gray = gray::engine_factory::construct(g, [] { return std::int64_t{1'000'000}; });
        response_filter->wants = true;
    }
    std::shared_ptr<br::request> with_token(const char* host = "blocked.test") {
        auto r = get(std::string("http://") + host + "/");
        r->headers.add("Host", host);
        r->headers.add("X-Tesmarq-ByPass", "any");
        return r;
    }
    std::shared_ptr<br::response> typed(const char* type) {
        auto r = ok();
        r->headers.add("Content-Type", type);
        return r;
    }
};

TEST(Processor, AGrantLeavesTheOtherFiltersOnInEveryPhase) {
    grant_fixture f;
    auto p = f.make();
    auto request = f.with_token();
    p->scan_request_headers(f.engines, f.meta, request, f.timings);
    EXPECT_EQ(request->excludes, br::exclude_filter);
    EXPECT_TRUE(request->bypass_grant);
    const auto expected = br::enabled_after_grant(f.record.bypass);
    ASSERT_EQ(f.log->enabled.size(), 1u);
    EXPECT_EQ(f.log->enabled[0], expected);
    p->scan_request_endpoints(f.engines, f.meta, request, {"192.0.2.9"}, f.timings);
    EXPECT_EQ(f.log->enabled.back(), expected);
    EXPECT_EQ(request->excludes, br::exclude_filter);
    auto response = f.typed("text/html");
    EXPECT_EQ(p->wanted_body_size(request, response), 512u);
    f.response_filter->response = answer::block;
    const auto v = p->scan_response(f.engines, f.meta, request, response, 1, f.timings);
    EXPECT_EQ(v.blocked, 1u);
    EXPECT_EQ(response->excludes, br::exclude_filter);
    EXPECT_EQ(f.log->enabled.back(), expected);

    // Now granted, the same client passes without a token; another address does not.
    auto again = get("http://blocked.test/");
    again->headers.add("Host", "blocked.test");
    p->scan_request_headers(f.engines, f.meta, again, f.timings);
    EXPECT_TRUE(again->bypass_grant);
    auto other = get("http://blocked.test/");
    other->headers.add("Host", "blocked.test");
    auto elsewhere = f.meta;
    elsewhere.user_ip = "10.9.9.9";
    p->scan_request_headers(f.engines, elsewhere, other, f.timings);
    EXPECT_EQ(other->excludes, 0u);
    EXPECT_FALSE(other->bypass_grant);
    // Authentication is never waived by a grant.
    EXPECT_FALSE(p->skip_auth_for(f.meta, again));
    EXPECT_EQ(again->excludes, 0u);
}

TEST(Processor, AnExclusionThatSetsTheFilterBitItselfStillStopsEverything) {
    {
        // Request lists: the whole enabled set goes, and the body is not wanted.
        grant_fixture f;
        f.record.exclusions.domains = {{"blocked.test", br::exclude_filter}};
        auto p = f.make();
        auto request = f.with_token();
        p->scan_request_headers(f.engines, f.meta, request, f.timings);
        EXPECT_FALSE(request->bypass_grant);
        EXPECT_TRUE(f.log->enabled_empty.back());
        EXPECT_EQ(p->wanted_body_size(request, f.typed("text/html")), 0u);
    }
    {
        // Endpoint lists after a grant.
        grant_fixture f;
        utility::ip::address_v4 a;
        utility::ip::convert_v4("192.0.2.9", a);
        f.record.exclusions.ips_v4 = {{a, br::exclude_filter | br::exclude_cache}};
        auto p = f.make();
        auto request = f.with_token();
        p->scan_request_headers(f.engines, f.meta, request, f.timings);
        EXPECT_TRUE(request->bypass_grant);
        p->scan_request_endpoints(f.engines, f.meta, request, {"192.0.2.9"}, f.timings);
        EXPECT_FALSE(request->bypass_grant);
        EXPECT_EQ(request->excludes, br::exclude_filter | br::exclude_cache);
        EXPECT_TRUE(f.log->enabled_empty.back());
    }
    {
        // A content type after a grant: the response phase stops.
        grant_fixture f;
        f.record.exclusions.content_types = {{"video/mp4", br::exclude_filter}};
        f.response_filter->response = answer::block;
        auto p = f.make();
        auto request = f.with_token();
        p->scan_request_headers(f.engines, f.meta, request, f.timings);
        auto response = f.typed("Video/MP4; codecs=x");
        EXPECT_EQ(p->wanted_body_size(request, response), 0u);
        EXPECT_EQ(p->scan_response(f.engines, f.meta, request, response, 1, f.timings).blocked, 0u);
        EXPECT_EQ(response->excludes, br::exclude_filter);
    }
}

TEST(Processor, SelectionSharesThePolicysHoldersBetweenConnections) {
    auto domain = std::make_shared<ldap1::domain>(ldap1::options{});
    br::cfg::policy office, def;
    office.name = "office";
    def.name = "default";
    def.skip_limits = true;
    auto set = br::policies_factory::construct({office, def}, domain);
    auto a = std::dynamic_pointer_cast<br::processor>(set->select({"10.0.0.1", ""}));
    auto b = std::dynamic_pointer_cast<br::processor>(set->select({"10.0.0.2", "bob"}));
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    EXPECT_EQ(a->get_name(), "default");
    EXPECT_EQ(a->reason(), "default");
    EXPECT_TRUE(a->skip_limits());
    EXPECT_EQ(&a->compiled(), &b->compiled());
}

}  // namespace
