// Settings and state records as JSON: the exact written form and the reading rules.
#include <gtest/gtest.h>

#include <map>

#include "services/utility/json_record.hpp"
#include "temp_tree.hpp"

namespace {

struct inner {
    bool Enable = false;
    std::int64_t RetentionDays = 0;
    template <class V> void visit(V& v) { v("enable", Enable); v("retention_days", RetentionDays); }
};

struct sample {
    std::string Name;
    std::int32_t Count = 0;
    std::uint64_t Big = 0;
    double Ratio = 0;
    inner History;
    std::vector<std::string> Dirs;
    std::optional<std::vector<std::int64_t>> Codes;  // never filled: null
    std::map<std::string, int> Totals;
    utility::time_point When;
    template <class V> void visit(V& v) {
        v("name", Name); v("count", Count); v("big", Big); v("ratio", Ratio); v("history", History);
        v("dirs", Dirs); v("codes", Codes); v("totals", Totals); v("when", When);
    }
};

struct empty_record {
    template <class V> void visit(V&) {}
};

TEST(JsonRecordWriter, WritesTheExactForm) {
    sample s;
    s.Name = "a<b>&\"c\"\\\n\t\x01 \xE2\x80\xA8 \xFF ok \xC3\xA9";
    s.Count = -3;
    s.Big = 18446744073709551615ull;
    s.Ratio = 0.5;
    s.History.Enable = true;
    s.History.RetentionDays = 40;
    s.Totals = {{"b", 2}, {"a", 1}};
    s.When = utility::time_point{1700000000, 120000000, 3600};
    const std::string expected =
        "{\n"
        "    \"name\": \"a\\u003cb\\u003e\\u0026\\\"c\\\"\\\\\\n\\t\\u0001 \\u2028 \\ufffd ok \xC3\xA9\",\n"
        "    \"count\": -3,\n"
        "    \"big\": 18446744073709551615,\n"
        "    \"ratio\": 0.5,\n"
        "    \"history\": {\n"
        "        \"enable\": true,\n"
        "        \"retention_days\": 40\n"
        "    },\n"
        "    \"dirs\": [],\n"
        "    \"codes\": null,\n"
        "    \"totals\": {\n"
        "        \"a\": 1,\n"
        "        \"b\": 2\n"
        "    },\n"
        "    \"when\": \"2023-11-14T23:13:20.12+01:00\"\n"
        "}";
    EXPECT_EQ(utility::to_json(s), expected);
    EXPECT_EQ(utility::to_json(empty_record{}), "{}");
}

struct with_raw {
    boost::json::value Video;
    std::vector<int> Empty;
    std::string Category;
    template <class V> void visit(V& v) { v("Video", Video); v("Empty", Empty); v("Category", Category); }
};

TEST(JsonRecordWriter, TheCompactFormHasTheSameEscapesAndNoWhiteSpace) {
    sample s;
    s.Name = "a<b> \"c\" \n";
    s.Dirs = {"x", "y"};
    s.Totals = {{"k", 1}};
    EXPECT_EQ(utility::to_json_compact(s),
              "{\"name\":\"a\\u003cb\\u003e \\\"c\\\" \\n\",\"count\":0,\"big\":0,\"ratio\":0,"
              "\"history\":{\"enable\":false,\"retention_days\":0},\"dirs\":[\"x\",\"y\"],\"codes\":null,"
              "\"totals\":{\"k\":1},\"when\":\"0001-01-01T00:00:00Z\"}");

    // A parsed value is written back as it stands, in either form, and read back whole.
    with_raw r;
    ASSERT_FALSE(utility::parse_json(R"({"id":"v&1","n":[1,-2,2.5,true,null,{}],"o":{"t":"\u2028"}})", r.Video));
    r.Category = "Music";
    const auto compact = utility::to_json_compact(r);
    EXPECT_EQ(compact, R"({"Video":{"id":"v\u00261","n":[1,-2,2.5,true,null,{}],"o":{"t":"\u2028"}},"Empty":[],)"
                       R"("Category":"Music"})");
    EXPECT_EQ(utility::to_json(r).substr(0, 29), "{\n    \"Video\": {\n        \"id\"");
    with_raw back;
    ASSERT_FALSE(utility::from_json(compact, back));
    EXPECT_EQ(back.Video, r.Video);
    EXPECT_EQ(back.Category, "Music");
}

TEST(JsonRecordWriter, NumbersAndTimes) {
    struct cases_t {
        double value;
        const char* text;
    } const cases[] = {{0, "0"}, {1, "1"}, {-2.25, "-2.25"}, {1e20, "100000000000000000000"},
                       {1e21, "1e+21"}, {1.5e-7, "1.5e-7"}, {0.000001, "0.000001"}, {123456.789, "123456.789"}};
    for (const auto& c : cases) {
        std::string out;
        utility::json_detail::write_double(out, c.value);
        EXPECT_EQ(out, c.text);
    }
    EXPECT_EQ(utility::format_rfc3339(utility::time_point{}), "0001-01-01T00:00:00Z");
    EXPECT_EQ(utility::format_rfc3339({0, 0, 0}), "1970-01-01T00:00:00Z");
    EXPECT_EQ(utility::format_rfc3339({-1, 999999999, -5 * 3600 - 1800}), "1969-12-31T18:29:59.999999999-05:30");
    utility::time_point t;
    ASSERT_TRUE(utility::parse_rfc3339("1969-12-31T18:29:59.999999999-05:30", t));
    EXPECT_EQ(t.seconds, -1);
    EXPECT_EQ(t.nanos, 999999999);
    ASSERT_TRUE(utility::parse_rfc3339("2024-02-29T12:00:00Z", t));
    EXPECT_EQ(t.seconds, 1709208000);
    for (const char* bad : {"2024-02-29 12:00:00Z", "2024-02-29T12:00:00", "2024-13-01T00:00:00Z",
                            "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00+0100"}) {
        EXPECT_FALSE(utility::parse_rfc3339(bad, t)) << bad;
    }
}

// A float member is written as the shortest text that reads back as that float, never as the
// digits of the double it widens to, and survives a round trip through the file form.
struct scored {
    float Confidence = 0;
    template <class V> void visit(V& v) { v("confidence", Confidence); }
};

TEST(JsonRecordWriter, FloatMembersInTheirShortestForm) {
    struct cases_t {
        float value;
        const char* text;
    } const cases[] = {{0.9f, "0.9"}, {0.1f, "0.1"}, {1.0f, "1"}, {0.0f, "0"}, {0.33333334f, "0.33333334"},
                       {1.5e-7f, "1.5e-7"}, {3e21f, "3e+21"}, {-0.25f, "-0.25"}};
    for (const auto& c : cases) {
        const std::string text = utility::to_json_compact(scored{c.value});
        EXPECT_EQ(text, std::string("{\"confidence\":") + c.text + "}");
        scored back;
        ASSERT_FALSE(utility::from_json(text, back)) << text;
        EXPECT_EQ(back.Confidence, c.value) << text;
    }
}

TEST(JsonRecordReader, MatchesKeysWithoutRegardToCase) {
    sample s;
    ASSERT_FALSE(utility::from_json(R"({"NAME":"x","Count":7,"HISTORY":{"Enable":true},"unknown":[1,2],
        "dirs":["a","b"],"codes":[1,2],"totals":{"k":3},"when":"2023-11-14T22:13:20Z"})", s));
    EXPECT_EQ(s.Name, "x");
    EXPECT_EQ(s.Count, 7);
    EXPECT_TRUE(s.History.Enable);
    EXPECT_EQ(s.History.RetentionDays, 0);  // missing: initial value
    EXPECT_EQ(s.Dirs, (std::vector<std::string>{"a", "b"}));
    ASSERT_TRUE(s.Codes);
    EXPECT_EQ(*s.Codes, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(s.Totals.at("k"), 3);
    EXPECT_EQ(s.When.seconds, 1700000000);

    sample t;
    ASSERT_FALSE(utility::from_json(R"({"Name":"folded","name":"exact"})", t));
    EXPECT_EQ(t.Name, "exact");
    ASSERT_FALSE(utility::from_json(R"({"name":"exact","Name":"folded"})", t));
    EXPECT_EQ(t.Name, "folded");  // keys apply in the order they stand
}

TEST(JsonRecordReader, TypeErrorsNameTheFieldAndDecodingGoesOn) {
    struct bad_case {
        const char* json;
        const char* error;
    } const cases[] = {
        {R"({"count":"7"})", "json: cannot unmarshal string into field count of type int32"},
        {R"({"count":1.5})", "json: cannot unmarshal number into field count of type int32"},
        {R"({"count":3000000000})", "json: cannot unmarshal number into field count of type int32"},
        {R"({"big":-1})", "json: cannot unmarshal number into field big of type uint64"},
        {R"({"history":{"enable":1}})", "json: cannot unmarshal number into field history.enable of type bool"},
        {R"({"dirs":"a"})", "json: cannot unmarshal string into field dirs of type array"},
        {R"({"dirs":["a",2]})", "json: cannot unmarshal number into field dirs[1] of type string"},
        {R"([1])", "json: cannot unmarshal array into field (root) of type object"},
    };
    for (const auto& c : cases) {
        sample s;
        const auto e = utility::from_json(c.json, s);
        ASSERT_TRUE(e) << c.json;
        EXPECT_EQ(e.text(), c.error) << c.json;
    }
    sample s;
    const auto e = utility::from_json(R"({"count":"x","name":"still read"})", s);
    ASSERT_TRUE(e);
    EXPECT_EQ(s.Name, "still read");
    EXPECT_TRUE(utility::from_json(R"({"name":)", s));
    EXPECT_TRUE(utility::from_json("", s));
    sample n;
    n.Name = "kept";
    ASSERT_FALSE(utility::from_json(R"({"name":null,"codes":null})", n));
    EXPECT_EQ(n.Name, "kept");
    EXPECT_FALSE(n.Codes);
}

TEST(JsonRecordFile, SerializeThenDeserializeGivesTheSameValues) {
    services_test::temp_tree tree;
    sample s;
    s.Name = "report <1>";
    s.Count = 12;
    s.Big = 1ull << 63;
    s.Ratio = 0.1;
    s.History = {true, 30};
    s.Dirs = {"/var/log", "C:\\logs"};
    s.Codes = std::vector<std::int64_t>{};
    s.Totals = {{"x", -1}};
    s.When = utility::time_point::from_unix(1700000000, 5);
    const std::string path = tree.path("state.json");
    ASSERT_FALSE(utility::Serialize(path, s));
    const std::string text = services_test::read_file(path);
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(text.find("\"codes\": []"), std::string::npos);
    sample back;
    ASSERT_FALSE(utility::Deserialize(path, back));
    EXPECT_EQ(back.Name, s.Name);
    EXPECT_EQ(back.Count, s.Count);
    EXPECT_EQ(back.Big, s.Big);
    EXPECT_EQ(back.Ratio, s.Ratio);
    EXPECT_EQ(back.History.RetentionDays, 30);
    EXPECT_EQ(back.Dirs, s.Dirs);
    ASSERT_TRUE(back.Codes);
    EXPECT_TRUE(back.Codes->empty());
    EXPECT_EQ(back.Totals, s.Totals);
    EXPECT_EQ(back.When, s.When);
    EXPECT_TRUE(utility::Deserialize(tree.path("missing.json"), back));
}

}  // namespace
