// Member address lists against Python's ipaddress module: generated texts, each with the value (or
// refusal) the module's parsing gives, and whole lists with the distinct values in set order.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "libs/blogic_config_factory/members.hpp"
#include "tests/unit/support/error_of.hpp"
#include "tests/unit/support/python_oracle.hpp"

namespace ip = utility::ip;
using br::cfg::members_loader;
using ostrany::test::error_of;

namespace {

std::string hex(const unsigned char* p, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s.push_back(digits[p[i] >> 4]);
        s.push_back(digits[p[i] & 15]);
    }
    return s;
}
std::string hex(const ip::address_v4& a) { const auto b = a.to_bytes(); return hex(b.data(), b.size()); }
std::string hex(const ip::address_v6& a) { const auto b = a.to_bytes(); return hex(b.data(), b.size()); }

boost::json::array members_of(const std::vector<std::string>& texts) {
    boost::json::array a;
    for (const auto& t : texts) a.push_back(boost::json::object{{"value", t}, {"enable", true}});
    return a;
}

std::string str(const boost::json::value& v) { return std::string(v.as_string()); }

// Runs the oracle; empty when python3 is missing.
std::vector<boost::json::object> oracle_cases(std::string& why) {
    return ostrany::test::python_oracle("tests/unit/src/libs/blogic_config_factory/ip_oracle.py", "20261216 1000", why);
}

void check_single(const boost::json::object& c) {
    const std::string kind = str(c.at("kind"));
    const std::string text = str(c.at("text"));
    const std::string result = str(c.at("result"));
    const auto list = members_of({text});
    SCOPED_TRACE(kind + " \"" + text + "\"");
    // An exception text is a C string: a value holding a NUL shows up to the NUL.
    const std::string shown = text.substr(0, text.find('\0'));

    if (kind == "ip") {
        if (result == "error") {
            EXPECT_EQ(error_of([&] { members_loader::load_ips(list); }),
                      "load_ips: can not parse string to IPv4 or  IPv6 address: " + shown);
            return;
        }
        const auto got = members_loader::load_ips(list);
        if (result == "v4") {
            ASSERT_EQ(got.v4.size(), 1u);
            EXPECT_TRUE(got.v6.empty());
            EXPECT_EQ(hex(*got.v4.begin()), str(c.at("bytes")));
        } else {
            ASSERT_EQ(got.v6.size(), 1u);
            EXPECT_TRUE(got.v4.empty());
            EXPECT_EQ(hex(*got.v6.begin()), str(c.at("bytes")));
            EXPECT_EQ(got.v6.begin()->scope_id(), c.at("scope").to_number<std::uint64_t>());
        }
    } else if (kind == "range") {
        if (result == "error") {
            EXPECT_EQ(error_of([&] { members_loader::load_ranges(list); }),
                      "load_ranges: can not parse string to IPv4 or IPv6 range: " + shown);
            return;
        }
        const auto got = members_loader::load_ranges(list);
        if (result == "v4") {
            ASSERT_EQ(got.v4.size(), 1u);
            EXPECT_EQ(hex(got.v4.begin()->from), str(c.at("from")));
            EXPECT_EQ(hex(got.v4.begin()->to), str(c.at("to")));
        } else {
            ASSERT_EQ(got.v6.size(), 1u);
            EXPECT_EQ(hex(got.v6.begin()->from), str(c.at("from")));
            EXPECT_EQ(hex(got.v6.begin()->to), str(c.at("to")));
        }
    } else {
        if (result == "error") {
            EXPECT_EQ(error_of([&] { members_loader::load_subnets(list); }),
                      "load_subnets: can not parse string to IPv4 or IPv6 subnet: " + shown);
            return;
        }
        if (result == "throw") {
            EXPECT_EQ(error_of([&] { members_loader::load_subnets(list); }),
                      "bad lexical cast: source type value could not be interpreted as target");
            return;
        }
        const auto got = members_loader::load_subnets(list);
        const auto prefix = c.at("prefix").to_number<std::uint32_t>();
        if (result == "v4") {
            ASSERT_EQ(got.v4.size(), 1u);
            EXPECT_EQ(hex(got.v4.begin()->address), str(c.at("bytes")));
            EXPECT_EQ(got.v4.begin()->prefix, prefix);
        } else {
            ASSERT_EQ(got.v6.size(), 1u);
            EXPECT_EQ(hex(got.v6.begin()->address), str(c.at("bytes")));
            EXPECT_EQ(got.v6.begin()->prefix, prefix);
        }
    }
}

// Pairs of (hex, scope/prefix or hex) in the order the loaded sets hold them.
template <typename Set, typename Key>
boost::json::array order_of(const Set& set, Key key) {
    boost::json::array a;
    for (const auto& x : set) a.push_back(key(x));
    return a;
}

void check_set(const boost::json::object& c) {
    const std::string kind = str(c.at("kind"));
    std::vector<std::string> texts;
    for (const auto& t : c.at("texts").as_array()) texts.push_back(str(t));
    const auto list = members_of(texts);
    SCOPED_TRACE(kind + " with " + std::to_string(texts.size()) + " members");
    const auto& want4 = c.at("v4").as_array();
    const auto& want6 = c.at("v6").as_array();

    if (kind == "ip_set") {
        const auto got = members_loader::load_ips(list);
        EXPECT_EQ(order_of(got.v4, [](const auto& a) { return boost::json::array{hex(a), 0}; }), want4);
        EXPECT_EQ(order_of(got.v6, [](const auto& a) { return boost::json::array{hex(a), a.scope_id()}; }), want6);
    } else if (kind == "range_set") {
        const auto got = members_loader::load_ranges(list);
        EXPECT_EQ(order_of(got.v4, [](const auto& r) { return boost::json::array{hex(r.from), hex(r.to)}; }), want4);
        EXPECT_EQ(order_of(got.v6, [](const auto& r) { return boost::json::array{hex(r.from), hex(r.to)}; }), want6);
    } else {
        const auto got = members_loader::load_subnets(list);
        EXPECT_EQ(order_of(got.v4, [](const auto& s) { return boost::json::array{hex(s.address), s.prefix}; }), want4);
        EXPECT_EQ(order_of(got.v6, [](const auto& s) { return boost::json::array{hex(s.address), s.prefix}; }), want6);
    }
}

TEST(MemberAddressesAgainstPython, EveryGeneratedTextLoadsAsTheModuleParsesIt) {
    std::string why;
    const auto cases = oracle_cases(why);
    if (cases.empty()) GTEST_SKIP() << "python3 ipaddress oracle unavailable: " << why;
    std::size_t singles = 0, sets = 0;
    for (const auto& c : cases) {
        const std::string kind = str(c.at("kind"));
        if (kind.ends_with("_set")) {
            check_set(c);
            ++sets;
        } else {
            check_single(c);
            ++singles;
        }
    }
    EXPECT_EQ(sets, 3u);
    EXPECT_GT(singles, 3000u - 1000u);
}

}  // namespace
