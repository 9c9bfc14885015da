#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "include.core/utility/json/place.hpp"
#include "include.core/utility/net/local_addresses.hpp"
#include "libs/blogic_config_factory/members.hpp"
#include "tests/unit/support/error_of.hpp"
#include "tests/unit/support/json_edit.hpp"

namespace ip = utility::ip;
using br::cfg::members_loader;
using ostrany::test::edited;
using ostrany::test::error_of;

namespace {

ip::address_v4 v4(const char* s) { ip::address_v4 a; EXPECT_TRUE(ip::convert_v4(s, a)); return a; }
ip::address_v6 v6(const char* s) { ip::address_v6 a; EXPECT_TRUE(ip::convert_v6(s, a)); return a; }

boost::json::value fixture() { return ostrany::test::read_json_fixture("config/members.json"); }

TEST(Members, FixtureLoadsIntoOrderedSetsOfDistinctValues) {
    const auto m = members_loader::load(fixture());

    EXPECT_EQ(m.user_names, (std::set<std::string>{"Bob", "alice", "bob"}));
    EXPECT_EQ(std::vector<ip::address_v4>(m.ips_v4.begin(), m.ips_v4.end()),
              (std::vector<ip::address_v4>{v4("9.0.0.1"), v4("192.168.1.10")}));
    EXPECT_EQ(std::vector<ip::address_v6>(m.ips_v6.begin(), m.ips_v6.end()),
              (std::vector<ip::address_v6>{v6("::"), v6("fe80::1%3")}));
    EXPECT_EQ(m.ips_v6.rbegin()->scope_id(), 3u);

    ASSERT_EQ(m.subnets_v4.size(), 1u);
    EXPECT_EQ(m.subnets_v4.begin()->address, v4("10.1.2.3"));
    EXPECT_EQ(m.subnets_v4.begin()->prefix, 8u);
    ASSERT_EQ(m.subnets_v6.size(), 1u);
    EXPECT_EQ(m.subnets_v6.begin()->prefix, 32u);

    ASSERT_EQ(m.ranges_v4.size(), 2u);
    EXPECT_EQ(m.ranges_v4.begin()->to, v4("10.0.0.9"));
    EXPECT_EQ(m.ranges_v4.rbegin()->from, v4("10.0.0.5"));
    EXPECT_EQ(m.ranges_v6.size(), 1u);

    ASSERT_EQ(m.user_groups.size(), 1u);
    const auto& g = *m.user_groups.begin();
    EXPECT_EQ(g.name, "Staff");
    EXPECT_EQ(g.sid, "S-1-5-21-1");  // the first group of a dn stays
    EXPECT_EQ(g.rid, "1104");
    EXPECT_TRUE(g.recursive);
}

// Each variant fails with its text, and the line before it names the key at fault: the item's own
// key, whatever the loader read after it.
TEST(Members, OneChangeVariantsFailWithTheirTextsAtTheirKeys) {
    struct Case {
        const char* path;
        std::optional<std::string> value;
        std::string error;
        const char* at;
    };
    const std::vector<Case> cases = {
        {"user_name/0/value", "\"  \\t \"", "load_member - value is empty", "user_name[0].value"},
        {"user_name/4/value", "\" \"", "load_member - value is empty", "user_name[4].value"},  // disabled entries too
        {"user_name/0/enable", std::nullopt, "json - key \"enable\" is missing", "user_name[0].enable"},
        {"user_name/0/enable", "1", "json - key \"enable\" must be true or false", "user_name[0].enable"},
        {"user_name/0", "\"alice\"", "json - a member entry must be an object", "user_name[0]"},
        {"user_ip/0/value", "\"1.2.3.256\"", "load_ips: can not parse string to IPv4 or  IPv6 address: 1.2.3.256",
         "user_ip[0].value"},
        {"user_ip/1/value", "\"host.example\"", "load_ips: can not parse string to IPv4 or  IPv6 address: host.example",
         "user_ip[1].value"},
        {"user_range/0/value", "\"10.0.0.9-10.0.0.1\"",
         "load_ranges: can not parse string to IPv4 or IPv6 range: 10.0.0.9-10.0.0.1", "user_range[0].value"},
        {"user_range/2/value", "\"fe80::1%3-fe80::2\"",
         "load_ranges: can not parse string to IPv4 or IPv6 range: fe80::1%3-fe80::2", "user_range[2].value"},
        {"user_subnet/0/value", "\"10.0.0.0/33\"", "load_subnets: can not parse string to IPv4 or IPv6 subnet: 10.0.0.0/33",
         "user_subnet[0].value"},
        {"user_subnet/1/value", "\"::/129\"", "load_subnets: can not parse string to IPv4 or IPv6 subnet: ::/129",
         "user_subnet[1].value"},
        {"user_subnet/0/value", "\"10.0.0.0/4294967296\"",
         "bad lexical cast: source type value could not be interpreted as target", "user_subnet[0].value"},
        {"user_group/1/sid", "\"   \"", "invalid (empty) LDAP group name, dn, sid or rid", "user_group[1].sid"},
        {"user_group/1/recursive", std::nullopt, "json - key \"recursive\" is missing", "user_group[1].recursive"},
        {"user_group/0/enable", "true", "json - key \"name\" is missing", "user_group[0].name"},
        {"local_addrs", std::nullopt, "json - key \"local_addrs\" is missing", "local_addrs"},
        {"user_group", std::nullopt, "json - key \"user_group\" is missing", "user_group"},
        {"user_ip", "{}", "json - key \"user_ip\" must be an array", "user_ip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto doc = edited(fixture(), c.path, c.value);
        std::string error, place;
        try {
            utility::json::located("members.json", doc, [&] { members_loader::load(doc); });
        } catch (const std::exception& e) {
            error = e.what();
            place = utility::json::failure_place(e);
        }
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(place, std::string("members.json at ") + c.at);
    }
    EXPECT_EQ(error_of([] { members_loader::load(boost::json::array{}); }), "json - \"members\" must be an object");
}

TEST(Members, TheMachinesOwnAddressesJoinTheListedOnes) {
    const auto own = utility::net::local_addresses();
    if (own.empty()) GTEST_SKIP() << "no interface of this machine is up";
    // The loopback interface is up wherever a process can talk to itself.
    EXPECT_TRUE(own.count(v4("127.0.0.1")));

    auto doc = edited(fixture(), "local_addrs", "true");
    doc = edited(doc, "user_ip/1/value", "\"127.0.0.1\"");
    const auto m = members_loader::load(doc);
    for (const auto& a : own) EXPECT_TRUE(m.ips_v4.count(a)) << a;
    EXPECT_TRUE(m.ips_v4.count(v4("192.168.1.10")));
    EXPECT_TRUE(m.ips_v4.count(v4("9.0.0.1")));
    EXPECT_EQ(m.ips_v6.size(), 2u);  // only IPv4 addresses of the machine are taken
}

TEST(Members, EmptyListsGiveEmptySets) {
    const auto empty = boost::json::array{};
    const auto ips = members_loader::load_ips(empty);
    EXPECT_TRUE(ips.v4.empty() && ips.v6.empty());
    const auto m = members_loader::load(boost::json::parse(
        R"({"user_name": [], "user_ip": [], "user_subnet": [], "user_range": [], "user_group": [], "local_addrs": false})"));
    EXPECT_TRUE(m.user_names.empty() && m.ips_v4.empty() && m.subnets_v6.empty() && m.user_groups.empty());
}

}  // namespace
