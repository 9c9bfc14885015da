// The report records as their files hold them: key order, empty lists, 64-bit numbers, the three time
// texts, and the setters of the graph and time-of-day records.
#include <gtest/gtest.h>

#include "day_db.hpp"
#include "services/traffic/generator/records.hpp"

namespace {

using generator_test::zone;

TEST(ReportRecords, GraphRecordGoldenWithItsFourTimes) {
    zone z("Europe/Berlin");
    generator::GraphRecord g;
    ASSERT_FALSE(g.SetTimestamp("2026-12-14 17:00:00"));
    g.request_url = 3;
    g.response_size = 18446744073709551615ULL;  // above 2^63
    g.verdict_bypass = 1;
    EXPECT_EQ(utility::to_json(std::vector<generator::GraphRecord>{g}),
              "[\n"
              "    {\n"
              "        \"timestamp\": \"2026-12-14 17:00:00\",\n"
              "        \"localtime\": \"2026-12-14 18:00:00\",\n"
              "        \"time\": \"2026-12-14T17:00:00Z\",\n"
              "        \"epoch\": 1797267600000,\n"
              "        \"response_size\": 18446744073709551615,\n"
              "        \"request_size\": 0,\n"
              "        \"request_url\": 3,\n"
              "        \"verdict_forward\": 0,\n"
              "        \"verdict_block\": 0,\n"
              "        \"verdict_adapt\": 0,\n"
              "        \"verdict_rescan\": 0,\n"
              "        \"verdict_bypass\": 1,\n"
              "        \"verdict_error\": 0,\n"
              "        \"offensive\": 0\n"
              "    }\n"
              "]");
    // Read back as the month merge reads it.
    std::vector<generator::GraphRecord> back;
    ASSERT_FALSE(utility::from_json(utility::to_json(std::vector<generator::GraphRecord>{g}), back));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].response_size, g.response_size);
    EXPECT_EQ(back[0].time, g.time);
}

TEST(ReportRecords, SetTimestampRefusesTextsThatAreNoUtcTime) {
    generator::GraphRecord g;
    ASSERT_FALSE(g.SetTimestamp("2026-12-14 10:00:00"));
    for (const char* bad : {"", "2026-12-14 10:00", "2026-12-14T10:00:00", "2026-02-30 10:00:00",
                            "2026-12-14 24:00:00", "2026-12-14 10:00:00.5", "garbage"}) {
        EXPECT_TRUE(g.SetTimestamp(bad)) << bad;
        EXPECT_EQ(g.timestamp, "2026-12-14 10:00:00") << "unchanged after " << bad;
        EXPECT_EQ(g.epoch, 1797242400000u);
    }
}

TEST(ReportRecords, StoredTimestampsKeepTheirFraction) {
    struct Case {
        const char* stored;
        const char* rfc3339;  // nullptr: refused
    } cases[] = {
        {"2026-12-14 17:00:00.25", "2026-12-14T17:00:00.25Z"},
        {"2026-12-14 17:00:00", "2026-12-14T17:00:00Z"},
        {"2026-12-14 17:00:00.000001", "2026-12-14T17:00:00.000001Z"},
        {"2026-12-14 17:00:00.", nullptr},
        {"2026-12-14 17:00:00.1234567890", nullptr},
        {"2026-12-14 17:00:00Z", nullptr},
        {"14.12.2026 17:00:00", nullptr},
    };
    for (const auto& c : cases) {
        utility::time_point t;
        const auto e = generator::parse_stored_timestamp(c.stored, t);
        if (!c.rfc3339) {
            EXPECT_TRUE(e) << c.stored;
            EXPECT_NE(e.text().find(c.stored), std::string::npos) << e.text();
            continue;
        }
        ASSERT_FALSE(e) << c.stored << ": " << e.text();
        EXPECT_EQ(generator::rfc3339_utc(t.seconds, t.nanos), c.rfc3339);
    }
}

TEST(ReportRecords, LocalAndUtcTexts) {
    {
        zone z("Asia/Kolkata");
        EXPECT_EQ(generator::local_text(1797267600), "2026-12-14 22:30:00");
    }
    zone z("Europe/Berlin");
    EXPECT_EQ(generator::utc_text(1797267600), "2026-12-14 17:00:00");
    EXPECT_EQ(generator::local_text(1797267600), "2026-12-14 18:00:00");
    EXPECT_EQ(generator::utc_text(0), "1970-01-01 00:00:00");
    std::int64_t s = 0;
    ASSERT_TRUE(generator::parse_utc_text("2024-02-29 23:59:59", s));
    EXPECT_EQ(generator::utc_text(s), "2024-02-29 23:59:59");
    EXPECT_FALSE(generator::parse_utc_text("2023-02-29 00:00:00", s));
}

TEST(ReportRecords, TopDomainAndEmptyListGoldens) {
    generator::TopDomain d{"example.com", 0x8000000000000004ULL, "advertising", 2, 7, 100};
    EXPECT_EQ(utility::to_json(d),
              "{\n"
              "    \"domain\": \"example.com\",\n"
              "    \"categories\": 9223372036854775812,\n"
              "    \"categories_str\": \"advertising\",\n"
              "    \"user_id\": 2,\n"
              "    \"value\": 7,\n"
              "    \"value_percent\": 100\n"
              "}");
    EXPECT_EQ(utility::to_json(std::vector<generator::TopDomain>{}), "[]");
    EXPECT_EQ(utility::to_json(generator::TopUser{"total", 0, 0}),
              "{\n    \"user_id\": \"total\",\n    \"value\": 0,\n    \"value_percent\": 0\n}");
    generator::TopDomain back;
    ASSERT_FALSE(utility::from_json(utility::to_json(d), back));
    EXPECT_EQ(back.categories, 0x8000000000000004ULL);
}

TEST(ReportRecords, SummaryFilesAndSearchKeyOrder) {
    generator::Summary s;
    s.request_url = 1;
    s.offensive = 13;
    const auto text = utility::to_json(s);
    const char* keys[] = {"request_url", "response_size", "request_size", "user_id", "policy", "domain",
                          "verdict_forward", "verdict_block", "verdict_adapt", "verdict_rescan", "verdict_bypass",
                          "verdict_error", "offensive"};
    std::size_t at = 0;
    for (const char* k : keys) {
        const auto next = text.find(std::string("\"") + k + "\"", at);
        ASSERT_NE(next, std::string::npos) << k << " in order";
        at = next;
    }
    EXPECT_NE(text.find("\"offensive\": 13\n}"), std::string::npos);

    generator::DownloadedFile f{"2026-12-14 18:00:00", 9, "fe80::1", "http://a/b", 4096};
    EXPECT_EQ(utility::to_json(f),
              "{\n    \"localtime\": \"2026-12-14 18:00:00\",\n    \"session\": 9,\n    \"user_id\": \"fe80::1\",\n"
              "    \"request_url\": \"http://a/b\",\n    \"response_size\": 4096\n}");
    generator::UploadedFile u{"2026-12-14 18:00:00", 9, "u", "http://a/", 5};
    EXPECT_NE(utility::to_json(u).find("\"request_url\": \"http://a/\",\n    \"request_size\": 5\n}"), std::string::npos);
    generator::Search q{"u1", "new york", "google"};
    EXPECT_EQ(utility::to_json(q),
              "{\n    \"UserID\": \"u1\",\n    \"SearchTerm\": \"new york\",\n    \"Provider\": \"google\"\n}");
}

TEST(ReportRecords, VideoGoldenKeepsUtcWithTheStoredFraction) {
    zone z("Europe/Berlin");
    utility::time_point t;
    ASSERT_FALSE(generator::parse_stored_timestamp("2026-12-14 17:00:00.25", t));
    generator::Video v;
    v.localtime = generator::rfc3339_utc(t.seconds, t.nanos);
    v.user_id = "u1";
    v.domain = "youtube.com";
    v.session = 42;
    v.request_url = "https://www.youtube.com/watch?v=abc";
    v.video_id = "abc";
    EXPECT_EQ(utility::to_json(v),
              "{\n"
              "    \"localtime\": \"2026-12-14T17:00:00.25Z\",\n"
              "    \"user_id\": \"u1\",\n"
              "    \"domain\": \"youtube.com\",\n"
              "    \"session\": 42,\n"
              "    \"request_url\": \"https://www.youtube.com/watch?v=abc\",\n"
              "    \"video_id\": \"abc\",\n"
              "    \"video_title\": \"\",\n"
              "    \"video_desc\": \"\",\n"
              "    \"video_categoryid\": \"\",\n"
              "    \"video_category\": \"\"\n"
              "}");
}

TEST(ReportRecords, GeneratedGoldenInLocalTimeWithNanoseconds) {
    generator::Generated g{false, utility::time_point{1797267600, 5, 3600}, "summary: no such table: records"};
    EXPECT_EQ(utility::to_json(g),
              "{\n    \"success\": false,\n    \"generated\": \"2026-12-14T18:00:00.000000005+01:00\",\n"
              "    \"error\": \"summary: no such table: records\"\n}");
}

TEST(ReportRecords, TimeOfDaySettersAndGolden) {
    generator::TimeOfDay a;
    a.AssignHour(0, 5);
    a.AssignHour(23, 7);
    a.AssignHour(24, 99);  // no such hour
    a.AddHour(23, 1);
    a.AddHour(100, 1);
    generator::TimeOfDay b;
    b.AssignHour(0, 2);
    b.Assign(a);  // accumulates
    b.Assign(a);
    EXPECT_EQ(b.hours[0], 12u);
    EXPECT_EQ(b.hours[23], 16u);
    for (int h = 1; h < 23; ++h) EXPECT_EQ(b.hours[h], 0u) << h;

    generator::TimeOfDayRecord r;
    r.name = "example.com";
    r.timeofday = a;
    r.total = {13, 100};
    const auto text = utility::to_json(r);
    EXPECT_EQ(text.rfind("{\n    \"name\": \"example.com\",\n    \"timeofday\": {\n        \"hour00\": 5,\n", 0), 0u)
        << text;
    EXPECT_NE(text.find("\"hour22\": 0,\n        \"hour23\": 8\n    },\n    \"total\": {\n        \"value\": 13,\n"
                        "        \"value_percent\": 100\n    }\n}"),
              std::string::npos)
        << text;
}

}  // namespace
