#include <set>
#include <string>

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include "include.core/utility/ip/ip.hpp"
#include "include.core/utility/ip/text.hpp"
#include "include.core/utility/json/required.hpp"
#include "include.core/utility/text/text.hpp"
#include "tests/unit/support/addresses.hpp"
#include "tests/unit/support/error_of.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace ip = utility::ip;
using ostrany::test::error_of;

namespace {

using ostrany::test::v4;
using ostrany::test::v6;

TEST(AddressText, IsTheTextAsioWrites) {
    // Every digit count in every position, and IPv6 (written by Asio itself).
    for (const char* text : {"0.0.0.0", "255.255.255.255", "127.0.0.1", "10.20.30.40", "1.22.100.9", "199.9.90.200",
                             "100.10.1.0", "::1", "::ffff:10.0.0.1", "2001:db8::ff00:42:8329"}) {
        const auto a = boost::asio::ip::make_address(text);
        EXPECT_EQ(ip::text_of(a), a.to_string()) << text;
        EXPECT_EQ(ip::text_of(a), text);
    }
}

TEST(AddressParsing, Ipv4NeedsTheDottedQuadPatternAndAValidConversion) {
    const ip::parser p;
    struct Case { const char* text; bool ok; };
    for (const auto& c : std::initializer_list<Case>{
             {"192.168.1.10", true}, {"0.0.0.0", true}, {"255.255.255.255", true},
             {"1.2.3.256", false}, {"1.2.3", false}, {"1.2.3.4.5", false}, {"1.2.3.04", false},
             {" 1.2.3.4", false}, {"::1", false}, {"1.2.3.4/32", false}, {"", false}}) {
        ip::address_v4 a;
        EXPECT_EQ(ip::parse_v4(p, c.text, a), c.ok) << c.text;
    }
    ip::address_v4 a;
    ASSERT_TRUE(ip::parse_v4(p, "192.168.1.10", a));
    EXPECT_EQ(a.to_uint(), 0xC0A8010Au);
}

TEST(AddressParsing, Ipv6TakesADecimalScopeAfterPercent) {
    struct Case { const char* text; bool ok; unsigned long scope; };
    for (const auto& c : std::initializer_list<Case>{
             {"fe80::1%3", true, 3}, {"::", true, 0}, {"fe80::1%4294967295", true, 4294967295ul},
             {"fe80::1%4294967296", false, 0}, {"fe80::1%", false, 0}, {"fe80::1%eth0", false, 0},
             {"fe80::1%-1", false, 0}, {"fe80::1%%3", false, 0}, {"[::1]", false, 0},
             {"::ffff:1.2.3.4", true, 0}, {"1.2.3.4", false, 0}}) {
        ip::address_v6 a;
        ASSERT_EQ(ip::convert_v6(c.text, a), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(a.scope_id(), c.scope) << c.text;
        }
    }
}

TEST(AddressParsing, TextWithAnEmbeddedNulIsRefused) {
    // The platform conversion reads C strings: the part before the NUL must not pass for the whole.
    ip::address_v4 a4;
    ip::address_v6 a6;
    EXPECT_FALSE(ip::convert_v4(std::string("1.2.3.4\0x", 9), a4));
    EXPECT_FALSE(ip::convert_v6(std::string("::1\0x", 5), a6));
    EXPECT_FALSE(ip::convert_v6(std::string("fe80::1%3\0", 10), a6));
}

TEST(AddressParsing, RangesKeepTheirEndsInOrder) {
    const ip::parser p;
    ip::range_v4 r4;
    EXPECT_TRUE(p.parse_v4_range("10.0.0.1-10.0.0.9", r4));
    EXPECT_EQ(r4.from, v4("10.0.0.1"));
    EXPECT_EQ(r4.to, v4("10.0.0.9"));
    EXPECT_TRUE(p.parse_v4_range("10.0.0.5-10.0.0.5", r4));
    EXPECT_FALSE(p.parse_v4_range("10.0.0.9-10.0.0.1", r4));
    // Numeric order, not text order.
    EXPECT_TRUE(p.parse_v4_range("9.0.0.1-10.0.0.0", r4));
    EXPECT_FALSE(p.parse_v4_range("1.2.3.4 - 1.2.3.5", r4));

    ip::range_v6 r6;
    EXPECT_TRUE(p.parse_v6_range("::1-::2", r6));
    EXPECT_TRUE(p.parse_v6_range("::-::", r6));
    EXPECT_FALSE(p.parse_v6_range("::2-::1", r6));
    // Neither a scope nor a dotted part fits the IPv6 patterns.
    EXPECT_FALSE(p.parse_v6_range("fe80::1%3-fe80::2", r6));
    EXPECT_FALSE(p.parse_v6_range("::ffff:1.2.3.4-::ffff:1.2.3.5", r6));
    EXPECT_FALSE(p.parse_v6_range("10.0.0.1-10.0.0.9", r6));
}

TEST(AddressParsing, SubnetsKeepTheAddressAsWrittenAndBoundThePrefix) {
    const ip::parser p;
    ip::subnet_v4 s4;
    ASSERT_TRUE(p.parse_v4_subnet("10.1.2.3/8", s4));
    EXPECT_EQ(s4.address, v4("10.1.2.3"));
    EXPECT_EQ(s4.prefix, 8u);
    EXPECT_TRUE(p.parse_v4_subnet("1.2.3.4/32", s4));
    EXPECT_TRUE(p.parse_v4_subnet("1.2.3.4/0", s4));
    EXPECT_FALSE(p.parse_v4_subnet("1.2.3.4/33", s4));
    EXPECT_FALSE(p.parse_v4_subnet("1.2.3.256/8", s4));

    ip::subnet_v6 s6;
    ASSERT_TRUE(p.parse_v6_subnet("2001:db8::1/64", s6));
    EXPECT_EQ(s6.address, v6("2001:db8::1"));
    EXPECT_EQ(s6.prefix, 64u);
    EXPECT_TRUE(p.parse_v6_subnet("::1/128", s6));
    EXPECT_FALSE(p.parse_v6_subnet("::1/129", s6));
    EXPECT_FALSE(p.parse_v6_subnet("fe80::1%3/64", s6));
    EXPECT_FALSE(p.parse_v6_subnet("::ffff:1.2.3.4/96", s6));
}

TEST(AddressParsing, APrefixBeyond32BitsThrowsTheNumberConversionError) {
    const ip::parser p;
    ip::subnet_v4 s4;
    ip::subnet_v6 s6;
    const std::string cast = "bad lexical cast: source type value could not be interpreted as target";
    EXPECT_EQ(error_of([&] { p.parse_v4_subnet("1.2.3.4/4294967296", s4); }), cast);
    EXPECT_EQ(error_of([&] { p.parse_v6_subnet("::/99999999999999999999", s6); }), cast);
    EXPECT_FALSE(p.parse_v4_subnet("1.2.3.4/4294967295", s4));
}

TEST(AddressOrder, Ipv4SortsByNumericValueAndIpv6ByBytesThenScope) {
    const std::set<ip::address_v4> s4{v4("10.0.0.0"), v4("9.0.0.1"), v4("192.168.0.1"), v4("9.0.0.1")};
    ASSERT_EQ(s4.size(), 3u);
    EXPECT_EQ(s4.begin()->to_string(), "9.0.0.1");

    const std::set<ip::address_v6> s6{v6("fe80::1%2"), v6("fe80::1"), v6("::ffff"), v6("fe80::1%2"), v6("ff00::")};
    const std::vector<ip::address_v6> order(s6.begin(), s6.end());
    EXPECT_EQ(order, (std::vector<ip::address_v6>{v6("::ffff"), v6("fe80::1"), v6("fe80::1%2"), v6("ff00::")}));

    const std::set<ip::range_v4> r{{v4("1.0.0.1"), v4("1.0.0.9")}, {v4("1.0.0.1"), v4("1.0.0.2")}};
    EXPECT_EQ(r.begin()->to, v4("1.0.0.2"));
    const std::set<ip::subnet_v4> s{{v4("10.0.0.0"), 16}, {v4("10.0.0.0"), 8}, {v4("10.0.0.0"), 8}};
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s.begin()->prefix, 8u);
}

TEST(TextHelpers, TrimTakesTheClassicWhiteSpaceOnly) {
    EXPECT_EQ(utility::text::trim(" \t\n\v\f\r a b \r\n"), "a b");
    EXPECT_EQ(utility::text::trim("\xc2\xa0x"), "\xc2\xa0x");  // no-break space is not white space
    EXPECT_EQ(utility::text::ascii_lower("AbC\xc3\x84"), "abc\xc3\x84");
    EXPECT_EQ(utility::text::ascii_upper("us\xc3\xa4"), "US\xc3\xa4");
}

// Only A-Z and a-z fold: bytes past 0x7F, "@" and "[" (next to the letters) compare as they are.
TEST(TextHelpers, CaseFoldingComparisons) {
    namespace text = utility::text;
    struct row {
        const char* a;
        const char* b;
        bool equal;
    };
    for (const row& c : {row{"Content-Length", "content-LENGTH", true}, row{"", "", true}, row{"a", "", false},
                         row{"@", "`", false}, row{"[", "{", false}, row{"\xc3\x84", "\xc3\xa4", false},
                         row{"Host", "Hosts", false}}) {
        EXPECT_EQ(text::iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(text::iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }
    EXPECT_TRUE(text::istarts_with("HTTPS://x", "https://"));
    EXPECT_FALSE(text::istarts_with("http", "https"));
    EXPECT_TRUE(text::iends_with("a.Example.COM", ".example.com"));
    EXPECT_FALSE(text::iends_with("com", ".com"));
    EXPECT_TRUE(text::icontains("Text/HTML; charset=x", "text/html"));
    EXPECT_TRUE(text::icontains("x", ""));
    EXPECT_FALSE(text::icontains("text/htm", "text/html"));
    EXPECT_EQ(text::to_lower("WWW.\xc3\x84.Org"), "www.\xc3\x84.org");
    // A long host folds as a short one does, past the look-up buffer on the stack.
    const std::string long_host(300, 'Q');
    const text::lowered l(long_host);
    EXPECT_EQ(l.text(), std::string(300, 'q'));
    static_assert(text::iequals("ABC", "abc") && text::ascii_lower('Z') == 'z' && text::ascii_upper('z') == 'Z');
}

TEST(RequiredJson, MissingKeysAndOtherKindsNameTheKey) {
    namespace json = utility::json;
    const auto doc = boost::json::parse(R"({"b": 1, "n": -1, "f": 3.0, "h": 2.5, "s": "x"})").as_object();
    EXPECT_EQ(error_of([&] { json::get_bool(doc, "missing"); }), "json - key \"missing\" is missing");
    EXPECT_EQ(error_of([&] { json::get_bool(doc, "b"); }), "json - key \"b\" must be true or false");
    EXPECT_EQ(error_of([&] { json::get_uint64(doc, "n"); }), "json - key \"n\" must be an unsigned integer within 64 bits");
    EXPECT_EQ(json::get_uint64(doc, "f"), 3u);
    EXPECT_NE(error_of([&] { json::get_uint64(doc, "h"); }), "");
    EXPECT_NE(error_of([&] { json::get_int32(doc, "s"); }), "");
    EXPECT_EQ(json::get_int32(doc, "n"), -1);
}

}  // namespace
