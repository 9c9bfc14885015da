// The src and dst acls: value tokens, client and destination texts, and a generated cross-check
// against Python's ipaddress module.
#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include "libs.core/adv/ip_acl.hpp"
#include "tests/unit/src/libs.core/adv/records.hpp"
#include "tests/unit/support/python_oracle.hpp"

namespace {

bool src_holds(const std::string& values, const std::string& client) {
    adv::context ctx;
    ctx.client = client;
    return acls::factory::create("acl a src " + values)->match(adv::test::get("http://a.example/"), nullptr, ctx);
}

bool dst_holds(const std::string& values, std::set<std::string> destinations) {
    adv::context ctx;
    ctx.destinations = std::move(destinations);
    return acls::factory::create("acl a dst " + values)->match(adv::test::get("http://a.example/"), nullptr, ctx);
}

TEST(AddressAcls, ValuesAgainstClients) {
    struct address_case {
        std::string values;
        std::string client;
        bool holds;
    };
    const std::vector<address_case> cases = {
        {"10.0.0.0/8", "10.1.2.3", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"10.1.2.3/8", "10.200.0.1", true},
        {"10.1.2.3/8", "11.0.0.1", false},
        {"0.0.0.0/0", "255.255.255.255", true},
        {"0.0.0.0/0", "::1", false},
        {"10.0.0.1/32", "10.0.0.1", true},
        {"10.0.0.1/32", "10.0.0.2", false},
        {"10.0.0.1-10.0.0.9", "10.0.0.9", true},
        {"10.0.0.1-10.0.0.9", "10.0.0.10", false},
        {"10.0.0.9-10.0.0.1", "10.0.0.5", false},
        {"10.0.0.1/33", "10.0.0.1", false},
        {"x/999999999999", "10.0.0.1", false},
        {"localhost", "127.0.0.1", false},
        {"localhost 127.0.0.1", "127.0.0.1", true},
        {"10.0.0.1", "10.0.0.1", true},
        {"0.0.0.0", "0.0.0.0", true},
        {"2001:db8::/32", "2001:db8:8000::1", true},
        {"2001:db8::/32", "2001:db8::1", true},
        {"2001:db8::/32", "2001:db9::1", false},
        {"2001:db8::/64", "2001:db8::8000:0:0:1", true},
        {"2001:db8::1/128", "2001:db8::1", true},
        {"2001:db8::1/128", "2001:db8::2", false},
        {"::/0", "fe80::1%7", true},
        {"::/0", "10.0.0.1", false},
        {"2001:db8::1-2001:db8::9", "2001:db8::5", true},
        {"2001:db8::9-2001:db8::1", "2001:db8::5", false},
        {"fe80::1%3", "fe80::1%3", true},
        {"fe80::1%3", "fe80::1", false},
        {"fe80::1%3", "fe80::1%4", false},
        {"fe80::1", "fe80::1%3", false},
        // An IPv4-mapped client is an IPv6 address only.
        {"10.0.0.1", "::ffff:10.0.0.1", false},
        {"10.0.0.0/8", "::ffff:10.0.0.1", false},
        {"::ffff:10.0.0.1", "::ffff:10.0.0.1", true},
        {"10.0.0.1", "10.0.0.1:80", false},
        {"10.0.0.1", "", false},
        {"10.0.0.1", "host.example", false},
        {"10.0.0.1", " 10.0.0.1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(src_holds(c.values, c.client), c.holds) << c.values << " / " << c.client;
        EXPECT_EQ(dst_holds(c.values, {c.client}), c.holds) << c.values << " / " << c.client;
    }
}

TEST(AddressAcls, APrefixThatDoesNotFitEndsTheConstructionOnlyWithAReadableAddress) {
    EXPECT_THROW(acls::factory::create("acl a src 10.0.0.1/999999999999"), boost::bad_lexical_cast);
    EXPECT_THROW(acls::factory::create("acl a dst 2001:db8::/4294967296"), boost::bad_lexical_cast);
    EXPECT_NO_THROW(acls::factory::create("acl a src x/999999999999"));
    EXPECT_NO_THROW(acls::factory::create("acl a src 10.0.0.256/999999999999"));
    EXPECT_NO_THROW(acls::factory::create("acl a src 10.0.0.1/4294967295"));
}

TEST(AddressAcls, DstHoldsWhenAnyDestinationIsIn) {
    EXPECT_FALSE(dst_holds("10.0.0.0/8", {""}));
    EXPECT_FALSE(dst_holds("10.0.0.0/8", {}));
    EXPECT_TRUE(dst_holds("10.0.0.0/8", {"", "192.0.2.1", "10.9.9.9", "2001:db8::1"}));
    EXPECT_FALSE(dst_holds("10.0.0.0/8", {"192.0.2.1", "2001:db8::1"}));
    EXPECT_TRUE(dst_holds("2001:db8::/32", {"192.0.2.1", "2001:db8::1"}));
    // The client is not a destination, nor the other way round.
    adv::context ctx;
    ctx.client = "10.0.0.1";
    EXPECT_FALSE(acls::factory::create("acl a dst 10.0.0.1")->match(adv::test::get("http://a.example/"), nullptr, ctx));
    ctx.client.clear();
    ctx.destinations = {"10.0.0.1"};
    EXPECT_FALSE(acls::factory::create("acl a src 10.0.0.1")->match(adv::test::get("http://a.example/"), nullptr, ctx));
}

TEST(AddressAcls, MembershipAgreesWithPythonsIpaddress) {
    std::string why;
    const auto cases = ostrany::test::python_oracle("tests/unit/src/libs.core/adv/acl_oracle.py", "20261216 400", why);
    if (cases.empty()) GTEST_SKIP() << why;
    std::size_t held = 0, asked = 0;
    for (const auto& c : cases) {
        std::string values;
        for (const auto& v : c.at("values").as_array()) values += " " + std::string(v.as_string());
        if (c.at("throws").as_bool()) {
            EXPECT_THROW(acls::factory::create("acl a src" + values), boost::bad_lexical_cast) << values;
            continue;
        }
        const auto src = acls::factory::create("acl a src" + values);
        const auto dst = acls::factory::create("acl a dst" + values);
        for (const auto& client : c.at("clients").as_array()) {
            const auto& o = client.as_object();
            adv::context ctx;
            ctx.client = std::string(o.at("text").as_string());
            ctx.destinations = {"", ctx.client};
            const bool expected = o.at("holds").as_bool();
            const auto request = adv::test::get("http://a.example/");
            EXPECT_EQ(src->match(request, nullptr, ctx), expected) << values << " / " << ctx.client;
            EXPECT_EQ(dst->match(request, nullptr, ctx), expected) << values << " / " << ctx.client;
            held += expected;
            ++asked;
        }
    }
    // The generated cases must reach both answers often.
    EXPECT_GT(held, asked / 10);
    EXPECT_LT(held, asked - asked / 10);
}

}  // namespace
