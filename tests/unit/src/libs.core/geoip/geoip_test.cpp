#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs.core/geoip/geoip.hpp"
#include "tests/unit/support/error_of.hpp"
#include "tests/unit/support/temp_dir.hpp"

namespace {

using ostrany::test::error_of;

std::string v4_text(const utility::ip::address_v4& a) { return a.to_string(); }
std::string v6_text(const utility::ip::address_v6& a) { return a.to_string(); }

// One line of either table: "" is passed over, "row" gives a row, anything else is the failure text.
struct line_case {
    std::string line;
    std::string expect;      // "skip", "row" or the error text
    std::string start = "";  // address texts of the row
    std::string end = "";
    std::string country = "";
};

TEST(GeoLines, IPv4Lines) {
    const line_case cases[] = {
        {"", "skip"},
        {"no comma at all", "skip"},
        {R"("16777216","16777471","AU","Australia")", "row", "1.0.0.0", "1.0.0.255", "AU"},
        {"16777216,16777471,AU,Australia", "row", "1.0.0.0", "1.0.0.255", "AU"},
        {R"(  " 16777216 "	, "16777471"  ,  " AU " , x)", "row", "1.0.0.0", "1.0.0.255", "AU"},
        {"16777216,16777471,AU", "skip"},  // three fields: no comma after the country
        {"16777216,16777471,AU,", "row", "1.0.0.0", "1.0.0.255", "AU"},
        {"16777216,", "skip"},
        {"16777216,16777471", "skip"},
        {"16777216,16777471,", "skip"},
        {"0,4294967295,-,-", "row", "0.0.0.0", "255.255.255.255", "-"},
        {"1,2,,x", "row", "0.0.0.1", "0.0.0.2", ""},
        {"00000000012,13abc,US,x", "row", "0.0.0.12", "0.0.0.13", "US"},  // digits after zeros, text after digits
        {R"("ip_from","ip_to","country_code","country_name")", "invalid stoul argument"},
        {"ip_from,ip_to", "invalid stoul argument"},  // the start is read before the fields are counted
        {",1,US,x", "invalid stoul argument"},
        {"-1,1,US,x", "invalid stoul argument"},
        {"1,x,US,x", "invalid stoul argument"},
        {"4294967296,4294967296,US,x", "stoul argument out of range"},
        {"1,99999999999999999999999,US,x", "stoul argument out of range"},
    };
    for (const auto& c : cases) {
        geoip::range4 row;
        bool taken = false;
        const auto error = error_of([&] { taken = geoip::parse_line4(c.line, row); });
        if (c.expect == "skip" || c.expect == "row") {
            ASSERT_EQ(error, "") << c.line;
            ASSERT_EQ(taken, c.expect == "row") << c.line;
            if (!taken) continue;
            EXPECT_EQ(v4_text(row.start), c.start) << c.line;
            EXPECT_EQ(v4_text(row.end), c.end) << c.line;
            EXPECT_EQ(row.country, c.country) << c.line;
        } else {
            EXPECT_EQ(error, c.expect) << c.line;
        }
    }
}

TEST(GeoLines, IPv6Lines) {
    const line_case cases[] = {
        {"", "skip"},
        {R"("281470681743360","281470698520575","US","United States")", "row", "::ffff:0.0.0.0",
         "::ffff:0.255.255.255", "US"},
        {"281470681743360,281470698520575,US", "skip"},
        {R"( "42540766411282592856903984951653826560" , "42540766411282592875350729025363378175" ,"DE",)", "row",
         "2001:db8::", "2001:db8::ffff:ffff:ffff:ffff", "DE"},
        {"0000000000000000000000000000000000000000000000281470681743360,1,US,x", "row", "::ffff:0.0.0.0", "::1", "US"},
        {"340282366920938463463374607431768211455,0,ZZ,x", "row", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "::",
         "ZZ"},
        {"340282366920938463463374607431768211456,0,ZZ,x", "ipv6 address is out of range"},
        {"999999999999999999999999999999999999999999,0,ZZ,x", "ipv6 address is out of range"},
        {R"("ip_from","ip_to","country_code","country_name")",
         "Only digits 0-9 are expected to be present in ipv6 address"},
        {R"("","1","US","x")", "Empty ipv6 addresses are not supported"},
        {"1,,US,x", "Empty ipv6 addresses are not supported"},
        {"1 2,3,US,x", "Only digits 0-9 are expected to be present in ipv6 address"},
        {"+1,3,US,x", "Only digits 0-9 are expected to be present in ipv6 address"},
    };
    for (const auto& c : cases) {
        geoip::range6 row;
        bool taken = false;
        const auto error = error_of([&] { taken = geoip::parse_line6(c.line, row); });
        if (c.expect == "skip" || c.expect == "row") {
            ASSERT_EQ(error, "") << c.line;
            ASSERT_EQ(taken, c.expect == "row") << c.line;
            if (!taken) continue;
            EXPECT_EQ(v6_text(row.start), c.start) << c.line;
            EXPECT_EQ(v6_text(row.end), c.end) << c.line;
            EXPECT_EQ(row.country, c.country) << c.line;
            EXPECT_EQ(row.start.scope_id(), 0u);
        } else {
            EXPECT_EQ(error, c.expect) << c.line;
        }
    }
}

TEST(GeoLines, DecimalToV6IsTheNumbersSixteenBytes) {
    // FFFF followed by eight zero digits: the start of the IPv4-mapped block.
    EXPECT_EQ(geoip::decimal_to_v6("281470681743360").to_string(), "::ffff:0.0.0.0");
    EXPECT_EQ(geoip::decimal_to_v6("0").to_string(), "::");
    EXPECT_EQ(geoip::decimal_to_v6("1").to_string(), "::1");
    EXPECT_EQ(geoip::decimal_to_v6("18446744073709551616").to_string(), "0:0:0:1::");  // 2^64
    EXPECT_EQ(error_of([] { geoip::decimal_to_v6(""); }), "Empty ipv6 addresses are not supported");
}

geoip::range4 r4(const char* from, const char* to, const char* country) {
    return {utility::ip::address_v4(boost::asio::ip::make_address_v4(from)),
            utility::ip::address_v4(boost::asio::ip::make_address_v4(to)), country};
}

geoip::range6 r6(const char* from, const char* to, const char* country) {
    return {boost::asio::ip::make_address_v6(from), boost::asio::ip::make_address_v6(to), country};
}

TEST(GeoLookup, TheGreatestStartNotAboveTheAddressDecides) {
    const geoip::engine1 e(
        {
            r4("10.0.0.0", "10.0.0.255", "AA"),
            r4("10.0.1.0", "10.0.1.255", "BB"),
            r4("10.0.5.0", "10.0.4.0", "CC"),  // its end lies below its start
            r4("10.1.0.0", "10.1.255.255", "DD"),
            r4("10.1.1.0", "10.1.1.10", "EE"),  // inside DD
            r4("10.2.0.0", "10.2.0.10", "F1"),
            r4("10.2.0.0", "10.2.0.255", "F2"),  // same start: the first line stands
            r4("10.3.0.0", "10.3.0.255", "-"),
            r4("200.0.0.0", "200.0.0.255", "LL"),
        },
        {
            r6("::ffff:10.0.0.0", "::ffff:10.0.0.255", "M6"),
            r6("2001:db8::", "2001:db8::ffff", "DB"),
        });
    const struct {
        const char* address;
        const char* country;
    } cases[] = {
        {"10.0.0.0", "AA"},        {"10.0.0.77", "AA"},      {"10.0.0.255", "AA"},
        {"10.0.2.0", ""},          // between two ranges
        {"10.0.5.0", "CC"},        // equal to a start, whatever the end
        {"10.0.5.1", ""},
        {"10.1.1.5", "EE"},        {"10.1.1.11", ""},        // only the nearest start is asked, not DD
        {"10.1.0.5", "DD"},
        {"10.2.0.5", "F1"},        {"10.2.0.20", ""},
        {"10.3.0.1", "-"},
        {"200.0.0.100", "LL"},     {"200.0.0.255", "LL"},    {"200.0.1.0", ""},
        {"255.255.255.255", ""},   {"9.255.255.255", ""},    {"0.0.0.0", ""},
        // The mapped form asks the IPv6 table, the dotted form the IPv4 table.
        {"::ffff:10.0.0.1", "M6"}, {"::ffff:10.0.1.1", ""},
        {"2001:db8::1", "DB"},     {"2001:DB8::FFFF", "DB"}, {"2001:db8::1:0", ""},
        {"::", ""},                {"2001:db7::", ""},
        // A scoped address sorts after the unscoped one with its bytes.
        {"2001:db8::5%3", "DB"},   {"2001:db8::%1", "DB"},   {"2001:db8::ffff%2", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(e.lookup(c.address), c.country) << c.address;

    for (const char* bad : {"", "not an address", "10.0.0", "10.0.0.256", "2001:db8::g", "10.0.0.1 ", "::1%x"})
        EXPECT_THROW(e.lookup(bad), std::invalid_argument) << bad;
}

TEST(GeoLookup, EmptyTablesAnswerNothing) {
    const geoip::engine1 e({}, {});
    for (const char* a : {"0.0.0.0", "10.0.0.1", "255.255.255.255", "::", "::1", "ffff::"}) EXPECT_EQ(e.lookup(a), "") << a;
}

class GeoFactory : public ::testing::Test {
protected:
    std::string table(const std::string& name, const std::string& text) { return dir_.write(name, text); }
    ostrany::test::temp_dir dir_;
};

TEST_F(GeoFactory, BuildsBothTablesFromTheirFiles) {
    const auto db4 = table("IP2LOCATION-LITE-DB1.CSV",
                           "\"16777216\",\"16777471\",\"AU\",\"Australia\"\r\n"
                           "16777472,16778239,CN\r\n"  // three fields: passed over
                           "\r\n"
                           "\"16778240\",\"16779263\",\"AU\",\"Australia\"");  // last line without LF
    const auto db6 = table("IP2LOCATION-LITE-DB1.IPV6.CSV",
                           "\"281470698520576\",\"281470698520831\",\"AU\",\"Australia\"\n"
                           "\"42540766411282592856903984951653826560\",\"42540766411282592875350729025363378175\","
                           "\"-\",\"-\"\n");
    const auto e = geoip::factory::get_engine(db4, db6);
    EXPECT_EQ(e->lookup("1.0.0.1"), "AU");
    EXPECT_EQ(e->lookup("1.0.1.1"), "");
    EXPECT_EQ(e->lookup("1.0.4.1"), "AU");
    EXPECT_EQ(e->lookup("::ffff:1.0.0.7"), "AU");
    EXPECT_EQ(e->lookup("2001:db8::1"), "-");
}

TEST_F(GeoFactory, Failures) {
    const auto good4 = table("db4.csv", "1,2,US,x\n");
    const auto good6 = table("db6.csv", "1,2,US,x\n");
    const auto header4 = table("header4.csv", "\"ip_from\",\"ip_to\",\"country_code\",\"country_name\"\n1,2,US,x\n");
    const auto header6 = table("header6.csv", "\"ip_from\",\"ip_to\",\"country_code\",\"country_name\"\n1,2,US,x\n");
    const auto late4 = table("late4.csv", "1,2,US,x\n4294967296,4294967296,US,x\n");
    const auto late6 = table("late6.csv", "1,2,US,x\n1,2x,US,x\n");
    const auto missing = (dir_.path() / "missing.csv").string();
    const auto folder = (dir_.path() / "folder.csv").string();
    ::mkdir(folder.c_str(), 0755);
    const auto fifo = (dir_.path() / "fifo.csv").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string db4, db6, error;
    } cases[] = {
        {"", good6, "geoip::factory::get_engine - db4 path is empty"},
        {good4, "", "geoip::factory::get_engine - db6 path is empty"},
        {"", "", "geoip::factory::get_engine - db4 path is empty"},
        {missing, good6, "geoip::factory::get_engine - db4 does not exist or not accessible"},
        {good4, missing, "geoip::factory::get_engine - db6 does not exist or not accessible"},
        {missing, missing, "geoip::factory::get_engine - db4 does not exist or not accessible"},
        {good4 + "/below", good6, "geoip::factory::get_engine - db4 does not exist or not accessible"},
        // Present but unreadable as a table.
        {folder, good6, "geoip::factory::get_engine - db4 does not exist or not accessible"},
        {good4, folder, "geoip::factory::get_engine - db6 does not exist or not accessible"},
        {fifo, good6, "geoip::factory::get_engine - db4 does not exist or not accessible"},
        {header4, good6, "invalid stoul argument"},
        {good4, header6, "Only digits 0-9 are expected to be present in ipv6 address"},
        {late4, good6, "stoul argument out of range"},
        {good4, late6, "Only digits 0-9 are expected to be present in ipv6 address"},
        {good4, good6, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of([&] { geoip::factory::get_engine(c.db4, c.db6); }), c.error) << c.db4 << " " << c.db6;
}

}  // namespace
