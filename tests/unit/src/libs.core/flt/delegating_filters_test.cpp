// The advanced-rules filter in its three phases (what the rule engine is told, what a deny gives)
// and the body format the response filters read.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs.core/flt/adv_filter.hpp"
#include "libs.core/flt/body_format.hpp"
#include "libs.core/pack/pack.hpp"
#include "libs.core/flt/engines.hpp"
#include "libs.core/protocol/factory.hpp"

namespace {

std::shared_ptr<br::request> request_of(const std::string& head, std::int32_t style = br::proxy_style) {
    auto r = std::make_shared<br::request>();
    http::factory::construct_request(head, style, r);
    return r;
}

std::shared_ptr<br::request> get(const std::string& url) { return request_of("GET " + url + " HTTP/1.1\r\n\r\n"); }

std::shared_ptr<br::response> response_of(int code, const std::string& fields = "") {
    auto r = std::make_shared<br::response>();
    http::factory::construct_response("HTTP/1.1 " + std::to_string(code) + " X\r\n" + fields + "\r\n", r);
    return r;
}

flt::scan_context context(const std::string& user, const std::string& origin) {
    flt::scan_context c;
    c.user_ip = user;
    c.origin_ip = origin;
    return c;
}

// The type a browser takes: the last Content-Type value that parses, or, without one, what the start
// of the body sniffs as.
TEST(BodyFormat, ReadsTypeAsBrowsersDo) {
    const struct {
        std::string fields;
        std::string body;  // "" holds none
        std::string media_type;
        std::string charset;
        bool awaiting_sniff;
    } cases[] = {
        {"Content-Type: Text/HTML; charset=UTF-8\r\n", "", "text/html", "utf-8", false},
        {"Content-Type: application/pdf\r\n", "", "application/pdf", "", false},
        {"Content-Type: image/png\r\nContent-Type: text/html\r\n", "", "text/html", "", false},
        {"Content-Type: image/png, text/html\r\n", "", "text/html", "", false},
        {"Content-Type: text/html; charset=koi8-r\r\nContent-Type: text/html\r\n", "", "text/html", "koi8-r", false},
        {"Content-Type: text/html; charset=koi8-r\r\nContent-Type: text/plain\r\n", "", "text/plain", "", false},
        {"Content-Type: text/html\r\nContent-Type: bogus\r\n", "", "text/html", "", false},
        {"Content-Type: text/html\r\nContent-Type: */*\r\n", "", "text/html", "", false},
        {"Content-Type: text/plain; charset=\"utf-8\"; charset=latin1\r\n", "", "text/plain", "utf-8", false},
        {"Content-Type: text/plain; a=\"x,y\"\r\n", "", "text/plain", "", false},
        {"Content-Type: text/plain; a=\"x,y\", text/html; charset=\"A,b\"\r\n", "", "text/html", "a,b", false},
        {"", "", "", "", true},
        {"Content-Type: nonsense\r\n", "", "", "", true},
        {"", "  <!DOCTYPE html><p>x", "text/html", "", false},
        {"", "<html>", "text/html", "", false},
        {"", "<p>casino</p>", "text/html", "", false},
        {"", "<!-- c -->", "text/html", "", false},
        {"", "<pre>x", "text/plain", "", false},
        {"", "plain words", "text/plain", "", false},
        {"", "<?xml version=\"1.0\"?>", "text/xml", "", false},
        {"", "%PDF-1.7", "application/pdf", "", false},
        {"", std::string("\x89PNG\r\n\x1a\n", 8), "application/octet-stream", "", false},
        {"Content-Type: application/unknown\r\n", "<b>x", "text/html", "", false},
        {"", std::string(1445, ' ') + "<p>late", "text/plain", "", false},  // past the bytes sniffed
    };
    for (const auto& c : cases) {
        auto r = response_of(200, c.fields);
        if (!c.body.empty()) r->body = std::make_shared<std::string>(c.body);
        const auto f = flt::read_body_format(r);
        EXPECT_EQ(f.media_type, c.media_type) << c.fields << c.body;
        EXPECT_EQ(f.charset, c.charset) << c.fields << c.body;
        EXPECT_EQ(f.awaiting_sniff, c.awaiting_sniff) << c.fields << c.body;
    }
    // A coded body is sniffed as the browser decodes it.
    auto r = response_of(200, "Content-Encoding: gzip\r\n");
    r->body = std::make_shared<std::string>(
        pack::factory::create("gzip", pack::options{UINT64_MAX, false})->pack("<html><p>x</p>"));
    EXPECT_EQ(flt::read_body_format(r).media_type, "text/html");
    EXPECT_TRUE(flt::read_body_format(nullptr).media_type.empty());
}

TEST(AdvancedRulesFilter, EmptyTextIsInactiveEverywhere) {
    const auto engines = std::make_shared<flt::engines>();
    const auto f = flt::adv::factory("");
    EXPECT_FALSE(f->active());
    const auto r = get("http://a.example/");
    EXPECT_EQ(f->check_request(engines, context("10.0.0.1", "10.1.1.1"), r), flt::empty_verdict());
    EXPECT_EQ(f->check_endpoints(engines, context("10.0.0.1", ""), r, {"10.1.1.1"}), flt::empty_verdict());
    EXPECT_FALSE(f->wants_body(response_of(200)));
}

TEST(AdvancedRulesFilter, RefusedTextLeavesTheFactory) {
    try {
        flt::adv::factory("acl x srcx 10.0.0.1");
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "acls::factory::create - unknown type of acl in line:acl x srcx 10.0.0.1");
    }
}

TEST(AdvancedRulesFilter, RequestDenyNamesTheRuleAndTheHost) {
    const auto engines = std::make_shared<flt::engines>();
    const auto f = flt::adv::factory("acl ok dstdomain good.example\nhttp_access allow ok\n"
                                     "acl d dstdomain .example\nhttp_access deny d\n");
    const auto v = f->check_request(engines, context("10.0.0.1", ""), get("http://bad.example/x"));
    EXPECT_EQ(v.action, flt::action::block);
    EXPECT_EQ(v.filter, flt::filter_adv);
    EXPECT_EQ(v.param1, "adv_http_access deny d");
    EXPECT_EQ(v.param2, "bad.example");
    // An allowing rule ends the evaluation before the deny.
    EXPECT_EQ(f->check_request(engines, context("10.0.0.1", ""), get("http://good.example/")).action, flt::action::none);
    // Excluded from filtering: the rules are not asked.
    auto off = context("10.0.0.1", "");
    off.enabled.reset(flt::filter_adv);
    EXPECT_EQ(f->check_request(engines, off, get("http://bad.example/x")), flt::empty_verdict());
}

TEST(AdvancedRulesFilter, EachPhaseTellsTheEngineItsAddresses) {
    const auto r = get("http://a.example/");
    const auto req = flt::adv::filter0::request_context(context("10.0.0.1", "192.0.2.7"), *r);
    EXPECT_EQ(req.client, "10.0.0.1");
    EXPECT_EQ(req.destinations, (std::set<std::string>{"192.0.2.7"}));
    EXPECT_TRUE(req.connect_port.empty());
    // The one destination is there even when the origin's address is not known yet.
    EXPECT_EQ(flt::adv::filter0::request_context(context("10.0.0.1", ""), *r).destinations, (std::set<std::string>{""}));
    const auto ends = flt::adv::filter0::endpoints_context(context("10.0.0.1", "192.0.2.7"), *r,
                                                           {"192.0.2.9", "192.0.2.8", "192.0.2.9"});
    EXPECT_EQ(ends.destinations, (std::set<std::string>{"192.0.2.8", "192.0.2.9"}));
    auto inner = request_of("GET /x HTTP/1.1\r\nHost: a.example\r\n\r\n", br::origin_style);
    inner->tunnel_port = "8443";
    EXPECT_EQ(flt::adv::filter0::request_context(context("10.0.0.1", ""), *inner).connect_port, "8443");
    EXPECT_EQ(flt::adv::filter0::endpoints_context(context("10.0.0.1", ""), *inner, {}).connect_port, "8443");
}

TEST(AdvancedRulesFilter, EndpointsDenyOnAnyResolvedAddress) {
    const auto engines = std::make_shared<flt::engines>();
    const auto f = flt::adv::factory("acl bad dst 192.0.2.8\nhttp_access deny bad\n");
    const auto r = get("http://a.example/");
    EXPECT_EQ(f->check_endpoints(engines, context("10.0.0.1", ""), r, {"192.0.2.9", "192.0.2.8"}).param1,
              "adv_http_access deny bad");
    EXPECT_EQ(f->check_endpoints(engines, context("10.0.0.1", ""), r, {"192.0.2.9"}).action, flt::action::none);
}

TEST(AdvancedRulesFilter, TunnelPortDecidesInsideTheTunnel) {
    const auto engines = std::make_shared<flt::engines>();
    const auto f = flt::adv::factory("acl safe port 8443\nhttp_access deny !safe\n");
    auto inner = request_of("GET /x HTTP/1.1\r\nHost: a.example\r\n\r\n", br::origin_style);
    inner->tunnel_port = "8443";
    EXPECT_EQ(f->check_request(engines, context("10.0.0.1", ""), inner).action, flt::action::none);
    inner->tunnel_port = "443";
    EXPECT_EQ(f->check_request(engines, context("10.0.0.1", ""), inner).action, flt::action::block);
    EXPECT_EQ(f->check_request(engines, context("10.0.0.1", ""), get("http://a.example:8080/")).action,
              flt::action::block);
}

TEST(AdvancedRulesFilter, ResponsePhaseOnlyForSuccess) {
    const auto engines = std::make_shared<flt::engines>();
    const auto f = flt::adv::factory("acl html rep_mime_type text/html\nhttp_reply_access deny html\n");
    const auto r = get("http://a.example/");
    const auto ctx = context("10.0.0.1", "192.0.2.7");
    EXPECT_EQ(f->check_response(engines, ctx, r, response_of(200, "Content-Type: text/html\r\n")).param1,
              "adv_http_reply_access deny html");
    EXPECT_EQ(f->check_response(engines, ctx, r, response_of(404, "Content-Type: text/html\r\n")), flt::empty_verdict());
    EXPECT_EQ(f->check_response(engines, ctx, r, response_of(200, "Content-Type: text/plain\r\n")).action,
              flt::action::none);
    // Reply rules say nothing of the request phase.
    EXPECT_EQ(f->check_request(engines, ctx, r).action, flt::action::none);
    EXPECT_TRUE(f->wants_body(response_of(204)));
    EXPECT_FALSE(f->wants_body(response_of(304)));
}

}  // namespace
