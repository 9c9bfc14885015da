#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "include.core/utility/json/escape.hpp"
#include "include.core/utility/json/json.hpp"
#include "include.core/utility/json/place.hpp"
#include "include.core/utility/json/required.hpp"

namespace fs = std::filesystem;

namespace {

class JsonFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("ostrany-json-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string write(const std::string& name, const std::string& bytes) {
        auto p = dir_ / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p.string();
    }

    fs::path dir_;
};

TEST_F(JsonFiles, SizeLimitCountsCharactersAfterLineEndTranslation) {
    const std::size_t limit = utility::json::max_contents;
    EXPECT_EQ(utility::json::read_contents(write("exact", std::string(limit, 'x'))).size(), limit);

    const auto over = write("over", std::string(limit + 1, 'x'));
    try {
        utility::json::read_contents(over);
        FAIL() << "oversized file was read";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "utility::json::read_contents - file is bigger than 10MB");
    }
    try {
        load_file(over);
        FAIL() << "oversized template was read";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "load_file - file is bigger than 10MB");
    }

    // One CR LF pair counts as one character, so limit + 1 bytes with a pair fit exactly.
    std::string crlf(limit - 1, 'x');
    crlf += "\r\n";
    const auto text = utility::json::read_contents(write("crlf", crlf));
    EXPECT_EQ(text.size(), limit);
    EXPECT_EQ(text.back(), '\n');
}

TEST_F(JsonFiles, LoneCarriageReturnsAreKept) {
    EXPECT_EQ(utility::json::read_contents(write("cr", "a\rb\r\nc\r")), "a\rb\nc\r");
}

TEST_F(JsonFiles, AnythingButARegularFileIsNotFound) {
    // A FIFO would block the reader and /dev/zero never ends: both are refused before any read.
    const std::string fifo = (dir_ / "fifo.json").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path :
         std::vector<std::string>{(dir_ / "absent.json").string(), dir_.string(), fifo, "/dev/zero", "/dev/null"}) {
        try {
            utility::json::read_contents(path);
            FAIL() << path;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "utility::json::read_contents - file not found at " + path);
        }
        try {
            load_file(path);
            FAIL() << path;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "load_file - file not found at " + path);
        }
    }
}

TEST_F(JsonFiles, RegularFileReaderStopsPastItsLimit) {
    std::string out;
    EXPECT_TRUE(utility::json::read_regular_file(write("small", "a\r\nb"), out, 10));
    EXPECT_EQ(out, "a\r\nb");  // binary: nothing translated
    EXPECT_TRUE(utility::json::read_regular_file(write("big", std::string(200000, 'x')), out, 100));
    EXPECT_GT(out.size(), 100u);
    EXPECT_LT(out.size(), 200000u);  // not read to its end
    EXPECT_FALSE(utility::json::read_regular_file("/dev/zero", out, 100));
}

TEST_F(JsonFiles, UnparsableDocumentsAreRefusedWithThePath) {
    const std::string deep = std::string(33, '[') + std::string(33, ']');
    const std::vector<std::string> bodies = {"",       "  \n", "[1,]",  "{\"a\":1,}", "// c\n{}",
                                             "{} x",   "[NaN]", deep,    "\"\xff\"",   "{\"a\": \"\\ud800\"}"};
    for (const auto& body : bodies) {
        const auto path = write("bad.json", body);
        try {
            utility::json::read_file(path);
            FAIL() << "parsed: " << body.substr(0, 40);
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "utility::json::read_file - cannot parse contents as json, file: " + path);
        }
    }
    const std::string ok_deep = std::string(32, '[') + std::string(32, ']');
    EXPECT_NO_THROW(utility::json::read_file(write("deep.json", ok_deep)));
}

// The line before the error says where the text stops being JSON: lines from 1, columns in characters.
TEST_F(JsonFiles, AnUnparsableDocumentIsPlacedAtItsLineAndColumn) {
    const struct {
        std::string body;
        const char* at;
    } cases[] = {
        {"{\n  \"a\": 1,\n  \"b\" 2\n}", "at line 3, column 7"},     // the colon is missing
        {"[1,\r\n 2,\r\n]", "at line 3, column 1"},                  // a trailing comma, CR LF lines
        {"{\"\xc3\xa9\": \xc3\xa9}", "at line 1, column 7"},  // characters, not bytes
        {"", "at line 1, column 1"},
        {"{\"a\": [1,\n", "at line 2, column 1"},                   // the text ends too soon
        {"{} x", "at line 1, column 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto path = write("bad.json", c.body);
        try {
            utility::json::read_file(path);
            FAIL() << "parsed";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "utility::json::read_file - cannot parse contents as json, file: " + path);
            const auto place = utility::json::failure_place(e);
            EXPECT_EQ(place.rfind(path + " " + c.at + ": ", 0), 0u) << place;
            EXPECT_EQ(utility::json::failure_line(e), "failed in settings file " + place);
        }
    }
}

TEST_F(JsonFiles, RootKindDecidesBetweenObjectAndArray) {
    const auto arr = write("a.json", "[]");
    const auto obj = write("o.json", "{}");
    EXPECT_NO_THROW(utility::json::load_array(arr));
    EXPECT_NO_THROW(utility::json::load_object(obj));
    EXPECT_THROW(utility::json::load_object(arr), std::exception);
    EXPECT_THROW(utility::json::load_array(obj), std::exception);

    const auto big = write("n.json", "{\"u\": 18446744073709551615, \"i\": -9223372036854775808, \"d\": 1.5}");
    auto o = utility::json::load_object(big);
    EXPECT_TRUE(o.at("u").is_uint64());
    EXPECT_TRUE(o.at("i").is_int64());
    EXPECT_TRUE(o.at("d").is_double());
}

TEST_F(JsonFiles, EmptyTemplateIsRefused) {
    const auto path = write("plain.html", "");
    try {
        load_file(path);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "load_macro - empty file:" + path);
    }
    EXPECT_EQ(load_file(write("t.html", "<p>\r\n")), "<p>\n");
}

// The place a settings load failed at: the value a look-up refused, else the last key it found.
TEST(SettingsPlace, NamesTheFileAndTheKeyPathOfTheRefusedValue) {
    namespace json = utility::json;
    const auto doc = boost::json::parse(R"({"rules": {"list": [{"value": "a"}, "bare"], "weight": 0}})");
    auto place_of = [&](auto&& load) {
        try {
            json::located("p.json", doc, load);
        } catch (const std::exception& e) {
            return json::failure_place(e);
        }
        return std::string("no failure");
    };
    const auto& rules = doc.at("rules").as_object();
    const struct {
        std::function<void()> load;
        const char* place;
    } cases[] = {
        {[&] { json::as_object(rules.at("list").as_array()[1], "an item"); }, "p.json at rules.list[1]"},
        {[&] { json::get_string(json::as_object(rules.at("list").as_array()[0], "an item"), "comment"); },
         "p.json at rules.list[0].comment"},
        {[&] { json::get_bool(rules, "weight"); }, "p.json at rules.weight"},
        // A check that says nothing of what it checks: only the object last read from is known.
        {[&] {
             json::get_string(json::as_object(rules.at("list").as_array()[0], "an item"), "value");
             if (json::get_int32(rules, "weight") == 0) throw std::runtime_error("weight must be > 0");
         },
         "p.json near rules"},
        {[&] {
             const auto& item = json::as_object(rules.at("list").as_array()[0], "an item");
             json::get_string(item, "value");
             if (json::get_int32(rules, "weight") == 0) json::refuse(json::at(rules, "weight"), "weight must be > 0");
         },
         "p.json at rules.weight"},
        // A check of one value, whatever was read after it.
        {[&] {
             const auto& item = json::as_object(rules.at("list").as_array()[0], "an item");
             const auto& value = json::at(item, "value");
             json::get_int32(rules, "weight");
             json::checking(value, [] { throw std::runtime_error("not an address"); });
         },
         "p.json at rules.list[0].value"},
        // A look-up inside the check knows better.
        {[&] {
             json::checking(rules.at("list"), [&] { json::as_object(rules.at("list").as_array()[1], "an item"); });
         },
         "p.json at rules.list[1]"},
        {[&] { json::refuse_near(rules, "two keys disagree"); }, "p.json near rules"},
        {[&] { json::as_array(doc, "the top"); }, "p.json at the top"},
    };
    for (const auto& c : cases) EXPECT_EQ(place_of(c.load), c.place);

    // A document read while another loads names its own file, and the outer one keeps that.
    const auto inner = boost::json::parse(R"({"strip_www": "yes"})");
    EXPECT_EQ(place_of([&] { json::located("inner.json", inner, [&] { json::get_bool(inner.as_object(), "strip_www"); }); }),
              "inner.json at strip_www");
    // A failure that no located load saw has no place.
    try {
        json::get_bool(rules, "missing");
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_EQ(json::failure_place(e), "");
    }
}

}  // namespace

namespace {

// Both forms on the same inputs: each is read byte for byte (the access log by gatherd, the files by
// the background programs), so a change to either shows here.
TEST(JsonEscapes, EachFormWritesItsOwnBytes) {
    using utility::json::escapes;
    struct row {
        std::string in;
        std::string log;
        std::string script_safe;
    };
    const std::vector<row> rows = {
        {"plain text, long enough for words", "plain text, long enough for words", "plain text, long enough for words"},
        {"q\"b\\", "q\\\"b\\\\", "q\\\"b\\\\"},
        {"\b\t\n\f\r", "\\b\\t\\n\\f\\r", "\\u0008\\t\\n\\u000c\\r"},
        {std::string("\x00\x01\x1f\x7f", 4), "\\u0000\\u0001\\u001f\x7f", "\\u0000\\u0001\\u001f\x7f"},
        {"a<b>&c", "a<b>&c", "a\\u003cb\\u003e\\u0026c"},
        // A character needing escape at the end of an eight-byte word, and past it.
        {"1234567<89abcdef&", "1234567<89abcdef&", "1234567\\u003c89abcdef\\u0026"},
        {"\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"\xe2\x80\xa8|\xe2\x80\xa9", "\xe2\x80\xa8|\xe2\x80\xa9", "\\u2028|\\u2029"},
        // A stray continuation byte, a cut-off sequence, an overlong form, a surrogate, past U+10FFFF.
        {"\x80", "\xef\xbf\xbd", "\\ufffd"},
        {"x\xe2\x82", "x\xef\xbf\xbd\xef\xbf\xbd", "x\\ufffd\\ufffd"},
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd", "\\ufffd\\ufffd"},
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", "\\ufffd\\ufffd\\ufffd"},
        {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", "\\ufffd\\ufffd\\ufffd\\ufffd"},
        {"", "", ""},
    };
    for (const auto& r : rows) {
        std::string log = "[", safe = "[";
        utility::json::append_escaped(log, r.in, escapes::log);
        utility::json::append_escaped(safe, r.in, escapes::script_safe);
        EXPECT_EQ(log, "[" + r.log) << r.in;
        EXPECT_EQ(safe, "[" + r.script_safe) << r.in;
    }
}

// The room the writers reserve is six bytes for each byte of text: the longest forms fit it.
TEST(JsonEscapes, LongestFormsFitTheRoom) {
    using utility::json::escapes;
    const std::string worst(64, '\x01');
    std::string room(utility::json::max_escaped_bytes * worst.size(), '\0');
    for (const auto form : {escapes::log, escapes::script_safe}) {
        const char* end = utility::json::write_escaped(room.data(), worst, form);
        EXPECT_EQ(static_cast<std::size_t>(end - room.data()), room.size());
    }
    const std::string invalid(64, '\xff');
    EXPECT_EQ(utility::json::write_escaped(room.data(), invalid, escapes::script_safe) - room.data(), 6 * 64);
}

TEST(JsonReader, StrictTextWithADepthLimit) {
    boost::system::error_code ec;
    EXPECT_EQ(utility::json::parse_text(R"({"a":[1,2]})", ec).at("a").as_array().size(), 2u);
    EXPECT_FALSE(ec);
    for (const char* bad : {"{\"a\":1,}", "// c\n{}", "\"\xff\"", "{} {}", ""}) {
        utility::json::parse_text(bad, ec);
        EXPECT_TRUE(ec) << bad;
    }
    const std::string deep = std::string(40, '[') + std::string(40, ']');
    utility::json::parse_text(deep, ec);
    EXPECT_TRUE(ec);
    utility::json::parse_text(deep, ec, 64);
    EXPECT_FALSE(ec);
    EXPECT_THROW(utility::json::parse_text("{"), boost::system::system_error);
}

}  // namespace
