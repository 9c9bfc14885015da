// The v4 JSON messages: what is sent, how answers are read, and the retry schedule.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "include.core/utility/text/base64.hpp"
#include "services/gsb/v4/api.hpp"
#include "services/gsb/v4/client.hpp"

namespace {

namespace json = boost::json;
using std::chrono::milliseconds;

TEST(Api, Durations) {
    const std::vector<std::pair<std::string, long long>> good = {
        {"300.5s", 300500}, {"0s", 0}, {"1800s", 1800000}, {"0.000000001s", 0}, {"2.25s", 2250}};
    for (const auto& [text, ms] : good) {
        milliseconds d{-1};
        EXPECT_TRUE(gsb::v4::parse_duration(text, d)) << text;
        EXPECT_EQ(d.count(), ms) << text;
    }
    for (const char* bad : {"", "s", "300", "-5s", "1.s", ".5s", "5 s", "1.0000000001s", "99999999999999s"}) {
        milliseconds d{0};
        EXPECT_FALSE(gsb::v4::parse_duration(bad, d)) << bad;
    }
}

TEST(Api, FetchRequestNamesEnumsAndCarriesStates) {
    const auto body = gsb::v4::fetch_request({"mervoss-halvane-hvlookoutd", "4.9.0.D0DA"},
                                             {{{2, 6, 1}, "st"}}, {"RAW", "RICE"});
    const auto v = json::parse(body);
    EXPECT_EQ(v.at("client").at("clientId").as_string(), "mervoss-halvane-hvlookoutd");
    EXPECT_EQ(v.at("client").at("clientVersion").as_string(), "4.9.0.D0DA");
    const auto& r = v.at("listUpdateRequests").at(0);
    EXPECT_EQ(r.at("threatType").as_string(), "SOCIAL_ENGINEERING");
    EXPECT_EQ(r.at("platformType").as_string(), "ANY_PLATFORM");
    EXPECT_EQ(r.at("threatEntryType").as_string(), "URL");
    EXPECT_EQ(r.at("state").as_string(), "c3Q=");
    EXPECT_EQ(r.at("constraints").at("supportedCompressions"), json::parse(R"(["RAW","RICE"])"));
}

TEST(Api, FetchAnswerWithRawAndRiceEntries) {
    // Rice additions: "abcd" as a little-endian value, then one delta of 4 in its first byte ("ebcd").
    const auto body = R"({"listUpdateResponses":[{"threatType":"MALWARE","platformType":"ANY_PLATFORM",
        "threatEntryType":"URL","responseType":"PARTIAL_UPDATE",
        "additions":[{"compressionType":"RAW","rawHashes":{"prefixSize":5,"rawHashes":"YWFhYWFiYmJiYg=="}},
                     {"compressionType":"RICE","riceHashes":{"firstValue":"1684234849","riceParameter":2,
                      "numEntries":1,"encodedData":"AQ=="}}],
        "removals":[{"compressionType":"RICE","riceIndices":{"firstValue":2,"riceParameter":2,"numEntries":1,
                      "encodedData":"AQ=="}},{"compressionType":"RAW","rawIndices":{"indices":[0]}}],
        "newClientState":"bmV3","checksum":{"sha256":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}},
        {"threatType":"UNWANTED_SOFTWARE","platformType":"ANY_PLATFORM","threatEntryType":"URL",
         "responseType":"FULL_UPDATE","additions":[{"compressionType":"RICE","riceHashes":{"firstValue":"1",
         "riceParameter":2,"numEntries":5,"encodedData":"AQ=="}}]}],
        "minimumWaitDuration":"300.5s"})";
    gsb::v4::fetch_response r;
    std::string why;
    ASSERT_TRUE(gsb::v4::parse_fetch_response(body, r, why)) << why;
    ASSERT_EQ(r.lists.size(), 2u);
    ASSERT_TRUE(r.minimum_wait.has_value());
    EXPECT_EQ(r.minimum_wait->count(), 300500);
    const auto& u = r.lists[0].update;
    EXPECT_EQ(r.lists[0].fault, "");
    EXPECT_EQ(u.list, (gsb::v4::list_descriptor{1, 6, 1}));
    EXPECT_FALSE(u.full);
    EXPECT_EQ(u.add_longer, (std::vector<std::string>{"aaaaa", "bbbbb"}));
    // 0x01 is a quotient of one and remainder 0: delta 4 -> the first byte "a" + 4 = "e".
    EXPECT_EQ(u.add_four, (std::vector<std::uint32_t>{0x61626364, 0x65626364}));
    EXPECT_EQ(u.removals, (std::vector<std::uint32_t>{2, 6, 0}));
    EXPECT_EQ(u.new_state, "new");
    EXPECT_EQ(u.checksum, std::string(32, '\0'));
    // Five entries promised, one byte of data: the list is kept with its fault, to be fetched whole.
    EXPECT_TRUE(r.lists[1].update.full);
    EXPECT_FALSE(r.lists[1].fault.empty());
}

TEST(Api, UnreadableAnswers) {
    for (const char* body : {"", "[]", "{", R"({"listUpdateResponses":{}})", R"({"minimumWaitDuration":"5"})"}) {
        gsb::v4::fetch_response r;
        std::string why;
        EXPECT_FALSE(gsb::v4::parse_fetch_response(body, r, why)) << body;
    }
    for (const char* body : {R"({"matches":[{"threat":{}, "cacheDuration":"x"}]})", R"({"negativeCacheDuration":1})"}) {
        gsb::v4::find_response r;
        std::string why;
        EXPECT_FALSE(gsb::v4::parse_find_response(body, r, why)) << body;
    }
}

TEST(Api, FindAnswer) {
    const std::string hash(32, 'h');
    const auto body = R"({"matches":[{"threatType":"MALWARE","platformType":"ANY_PLATFORM","threatEntryType":"URL",
        "threat":{"hash":")" + base64::encode(hash) + R"("},"cacheDuration":"300s"}],
        "negativeCacheDuration":"60.5s"})";
    gsb::v4::find_response r;
    std::string why;
    ASSERT_TRUE(gsb::v4::parse_find_response(body, r, why)) << why;
    ASSERT_EQ(r.matches.size(), 1u);
    EXPECT_EQ(r.matches[0].hash, hash);
    EXPECT_EQ(r.matches[0].list, (gsb::v4::list_descriptor{1, 6, 1}));
    EXPECT_EQ(r.matches[0].cache_duration.count(), 300000);
    EXPECT_EQ(r.negative_cache.count(), 60500);
    const auto req = json::parse(gsb::v4::find_request({"id", "v"}, {"s1"}, {{1, 6, 1}, {2, 6, 1}}, {"abcd"}));
    EXPECT_EQ(req.at("threatInfo").at("threatTypes"), json::parse(R"(["MALWARE","SOCIAL_ENGINEERING"])"));
    EXPECT_EQ(req.at("threatInfo").at("platformTypes"), json::parse(R"(["ANY_PLATFORM"])"));
    EXPECT_EQ(req.at("threatInfo").at("threatEntries"), json::parse(R"([{"hash":"YWJjZA=="}])"));
    EXPECT_EQ(req.at("clientStates"), json::parse(R"(["czE="])"));
}

TEST(RetryDelay, DoublesFromFifteenMinutesUpToADay) {
    using std::chrono::minutes;
    EXPECT_EQ(gsb::v4::retry_delay(1, 0.0), minutes(15));
    EXPECT_EQ(gsb::v4::retry_delay(1, 0.5), milliseconds(minutes(15)) * 3 / 2);
    EXPECT_EQ(gsb::v4::retry_delay(2, 0.0), minutes(30));
    EXPECT_EQ(gsb::v4::retry_delay(4, 0.5), minutes(180));
    EXPECT_EQ(gsb::v4::retry_delay(7, 0.0), minutes(960));
    EXPECT_EQ(gsb::v4::retry_delay(8, 0.0), std::chrono::hours(24));
    EXPECT_EQ(gsb::v4::retry_delay(1000, 0.9), std::chrono::hours(24));
}

}  // namespace
