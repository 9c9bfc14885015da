// The protocol filter: destination lists in both phases, domain fronting, numeric hosts and ports.
#include <memory>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "include.core/records/http_headers.hpp"
#include "libs.core/flt/engines.hpp"
#include "libs.core/flt/proto_filter.hpp"
#include "libs.core/protocol/factory.hpp"
#include "libs/blogic_config_factory/rule_loaders.hpp"

namespace {

std::shared_ptr<br::request> request_of(const std::string& head, std::int32_t style = br::proxy_style) {
    auto r = std::make_shared<br::request>();
    http::factory::construct_request(head, style, r);
    return r;
}

// A rule from the policy's "rules" text, read by the policy loader; keys not given are their defaults.
flt::proto::rule rule_of(const std::string& rules) {
    boost::json::value base = boost::json::parse(R"({"block_domains": [], "block_domains_regex": [], "block_urls": [],
        "block_useragents": [], "block_domains_ip": [], "http": {"block_domain_fronting": false,
        "block_numeric_addrs": false, "http_ports": "", "https_ports": ""}})");
    auto& full = base.as_object();
    const boost::json::value given = boost::json::parse(rules);
    for (const auto& [key, value] : given.as_object()) {
        if (key == "http")
            for (const auto& [k, v] : value.as_object()) full["http"].as_object()[k] = v;
        else
            full[key] = value;
    }
    flt::proto::rule r;
    flt::proto::load_rule(r, full);
    return r;
}

struct outcome {
    std::string param1, param2;  // both empty: passed
};

outcome ask(const std::string& rules, const std::string& head, std::int32_t style = br::proxy_style) {
    const auto f = flt::proto::factory(rule_of(rules));
    const auto v = f->check_request(std::make_shared<flt::engines>(), {}, request_of(head, style));
    if (v.action != flt::action::block) return {};
    EXPECT_EQ(v.filter, flt::filter_proto);
    return {v.param1, v.param2};
}

const std::string no_lists = R"({"http": {}})";

}  // namespace

TEST(ProtocolFilter, Ports) {
    const struct {
        std::string http;
        std::string head;
        outcome expected;
    } cases[] = {
        {R"({})", "CONNECT a.test:8443 HTTP/1.1\r\nHost: a.test:8443\r\n\r\n", {"https_port_disallowed", "8443"}},
        {R"({})", "CONNECT a.test:443 HTTP/1.1\r\nHost: a.test:443\r\n\r\n", {}},
        {R"({"https_ports": "8443"})", "CONNECT a.test:443 HTTP/1.1\r\n\r\n", {"https_port_disallowed", "443"}},
        {R"({"https_ports": "8443, 9443"})", "CONNECT a.test:9443 HTTP/1.1\r\n\r\n", {}},
        {R"({})", "GET http://a.test:8080/ HTTP/1.1\r\nHost: a.test:8080\r\n\r\n", {"http_port_disallowed", "8080"}},
        {R"({"http_ports": "80,8080"})", "GET http://a.test:8080/ HTTP/1.1\r\nHost: a.test:8080\r\n\r\n", {}},
        {R"({})", "GET ftp://a.test/f HTTP/1.1\r\n\r\n", {}},
        {R"({})", "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n", {}},
        // Ports are texts: a leading zero is another port.
        {R"({"http_ports": "8080"})", "GET http://a.test:08080/ HTTP/1.1\r\n\r\n", {"http_port_disallowed", "08080"}},        // Listed texts that are not plain port numbers match only themselves, and a port number
        // matches only its plain text.
        {R"({"http_ports": "0080, 65536, x"})", "GET http://a.test:0080/ HTTP/1.1\r\n\r\n", {}},
        {R"({"http_ports": "0080, 65536, x"})", "GET http://a.test:65536/ HTTP/1.1\r\n\r\n", {}},
        {R"({"http_ports": "0080, 65536, x"})", "GET http://a.test:80/ HTTP/1.1\r\n\r\n", {"http_port_disallowed", "80"}},
        {R"({"http_ports": "0, 65535"})", "GET http://a.test:65535/ HTTP/1.1\r\n\r\n", {}},
        {R"({"http_ports": "0, 65535"})", "GET http://a.test:6553/ HTTP/1.1\r\n\r\n", {"http_port_disallowed", "6553"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        const auto got = ask(R"({"http": )" + c.http + "}", c.head);
        EXPECT_EQ(got.param1, c.expected.param1);
        EXPECT_EQ(got.param2, c.expected.param2);
    }
    // Inside a decrypted tunnel (origin style) the port rule does not apply.
    EXPECT_EQ(ask(no_lists, "GET / HTTP/1.1\r\nHost: a.test:8443\r\n\r\n", br::origin_style).param1, "");
}

TEST(ProtocolFilter, DomainFronting) {
    const std::string on = R"({"http": {"block_domain_fronting": true}})";
    const struct {
        std::string head;
        outcome expected;
    } cases[] = {
        {"GET http://host-a/ HTTP/1.1\r\nHost: host-b\r\n\r\n", {"domain_fronting", "host-a: != host-b:"}},
        // Letter case and a port left at the scheme's default are the same destination.
        {"GET http://Host-A/ HTTP/1.1\r\nHost: host-a\r\n\r\n", {}},
        {"GET http://a.test:80/ HTTP/1.1\r\nHost: a.test\r\n\r\n", {}},
        {"GET http://a.test/ HTTP/1.1\r\nHost: a.test:80\r\n\r\n", {}},
        {"CONNECT a.test:443 HTTP/1.1\r\nHost: a.test\r\n\r\n", {}},
        {"GET http://a.test/ HTTP/1.1\r\nHost: a.test:81\r\n\r\n", {"domain_fronting", "a.test: != a.test:81"}},
        {"GET http://a.test/ HTTP/1.1\r\n\r\n", {"domain_fronting", "a.test: != :"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        const auto got = ask(on, c.head);
        EXPECT_EQ(got.param1, c.expected.param1);
        EXPECT_EQ(got.param2, c.expected.param2);
    }
    // Off, a different Host passes.
    EXPECT_EQ(ask(no_lists, "GET http://host-a/ HTTP/1.1\r\nHost: host-b\r\n\r\n").param1, "");
    // A Host header the URL parser refuses is an error, not a verdict.
    EXPECT_THROW(ask(on, "GET http://a.test/ HTTP/1.1\r\nHost: a b\r\n\r\n"), http::protocol_error);
}

TEST(ProtocolFilter, NumericHosts) {
    const std::string on = R"({"http": {"block_numeric_addrs": true}})";
    EXPECT_EQ(ask(on, "GET http://a.test/ HTTP/1.1\r\nHost: 10.0.0.1\r\n\r\n").param2, "10.0.0.1");
    EXPECT_EQ(ask(on, "GET http://10.0.0.2/ HTTP/1.1\r\nHost: a.test\r\n\r\n").param1, "numeric_addr");
    EXPECT_EQ(ask(on, "GET http://[::1]/ HTTP/1.1\r\nHost: [::1]\r\n\r\n").param2, "::1");
    EXPECT_EQ(ask(on, "GET / HTTP/1.1\r\nHost: 10.0.0.3\r\n\r\n", br::origin_style).param2, "10.0.0.3");
    EXPECT_EQ(ask(on, "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n").param1, "");
    EXPECT_TRUE(flt::proto::is_ipv6_text("fe80::1%2"));
    EXPECT_FALSE(flt::proto::is_ipv6_text("fe80::1%eth0"));
    EXPECT_FALSE(flt::proto::is_ipv6_text("a.test"));
}

TEST(ProtocolFilter, DestinationListsInBothPhases) {
    const std::string rules = R"({"block_domains": [{"value": "Blocked.test", "comment": "", "enable": true}],
        "block_urls": [{"value": ".*/ADS/.*", "comment": "", "enable": true}],
        "block_useragents": [{"value": ".*BadBot.*", "comment": "", "enable": true}],
        "block_domains_ip": [{"value": "10.1.0.0/16", "comment": "", "enable": true}, {"value": "0.0.0.0", "comment": "", "enable": true},
                             {"value": "2001:db8::1", "comment": "", "enable": true}],
        "http": {}})";
    EXPECT_EQ(ask(rules, "GET http://blocked.test/ HTTP/1.1\r\nHost: blocked.test\r\n\r\n").param1,
              "blocked.test");
    EXPECT_EQ(ask(rules, "GET http://a.test/Ads/x HTTP/1.1\r\nHost: a.test\r\n\r\n").param1, ".*/ADS/.*");
    EXPECT_EQ(ask(rules, "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\nUser-Agent: my badbot 1\r\n\r\n").param1,
              ".*BadBot.*");
    const auto numeric = ask(rules, "GET http://10.1.2.3/ HTTP/1.1\r\nHost: 10.1.2.3\r\n\r\n");
    EXPECT_EQ(numeric.param1, "10.1.0.0/16");
    EXPECT_EQ(numeric.param2, "10.1.2.3");
    // The destination lists come before the port rule.
    EXPECT_EQ(ask(rules, "CONNECT blocked.test:8443 HTTP/1.1\r\n\r\n").param1, "blocked.test");

    const auto f = flt::proto::factory(rule_of(rules));
    const auto engines = std::make_shared<flt::engines>();
    const auto r = request_of("GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n");
    auto v = f->check_endpoints(engines, {}, r, {"-", "", "192.0.2.1", "0.0.0.0"});
    EXPECT_EQ(v.param1, "0.0.0.0");
    EXPECT_EQ(v.param2, "endpoint addr of a.test");
    EXPECT_EQ(f->check_endpoints(engines, {}, r, {"2001:db8::1"}).param1, "2001:db8::1");
    EXPECT_EQ(f->check_endpoints(engines, {}, r, {"192.0.2.1"}).action, flt::action::none);
    // Excluded from filtering: nothing in either phase.
    flt::scan_context excluded;
    excluded.enabled.reset();
    EXPECT_EQ(f->check_endpoints(engines, excluded, r, {"0.0.0.0"}).action, flt::action::none);
    EXPECT_EQ(f->check_request(engines, excluded, request_of("CONNECT a.test:1 HTTP/1.1\r\n\r\n")).action,
              flt::action::none);
}

// A list on its own still blocks: the filter builds only the parts of a request some list can match.
TEST(ProtocolFilter, EachListAloneBlocks) {
    const auto item = [](const std::string& key, const std::string& value) {
        return R"({")" + key + R"(": [{"value": ")" + value + R"(", "comment": "", "enable": true}], "http": {}})";
    };
    struct row {
        std::string rules, head, blocked_by;
    };
    const std::vector<row> rows = {
        {item("block_domains", "blocked.test"), "GET http://Blocked.TEST/ HTTP/1.1\r\nHost: blocked.test\r\n\r\n", "blocked.test"},
        {item("block_domains_regex", "^bl.*\\\\.test$"), "GET http://blocked.test/ HTTP/1.1\r\nHost: blocked.test\r\n\r\n", "^bl.*\\.test$"},
        {item("block_urls", ".*/ads/.*"), "GET http://a.test/ADS/x HTTP/1.1\r\nHost: a.test\r\n\r\n", ".*/ads/.*"},
        {item("block_useragents", ".*badbot.*"), "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\nUser-Agent: BadBot\r\n\r\n", ".*badbot.*"},
        {item("block_domains_ip", "10.1.0.0/16"), "GET http://10.1.2.3/ HTTP/1.1\r\nHost: 10.1.2.3\r\n\r\n", "10.1.0.0/16"},
        {item("block_domains_ip", "10.0.0.1-10.0.0.9"), "CONNECT 10.0.0.5:443 HTTP/1.1\r\n\r\n", "10.0.0.1-10.0.0.9"},
        {item("block_domains_ip", "2001:db8::1"), "GET http://[2001:db8::1]/ HTTP/1.1\r\nHost: [2001:db8::1]\r\n\r\n", "2001:db8::1"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.rules);
        EXPECT_EQ(ask(r.rules, r.head).param1, r.blocked_by);
        // The same request passes a policy without lists.
        EXPECT_EQ(ask(no_lists, r.head).param1, "");
    }
}

TEST(ProtocolFilter, FactoryPassesTheEngineError) {
    flt::proto::rule r;
    r.ranges_v4[{utility::ip::address_v4(10), utility::ip::address_v4(5)}] = "bad";
    EXPECT_ANY_THROW(flt::proto::factory(r));
}
