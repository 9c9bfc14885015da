// The CSV reader: quoting, line ends, blank lines, field counts and the lines its errors name.
#include <gtest/gtest.h>

#include <sstream>

#include "services/utility/csv.hpp"

namespace {

using records = std::vector<std::vector<std::string>>;

// All records up to the end or the first error; the error text, "" when none.
std::string read_all(const std::string& text, records& out) {
    std::istringstream in(text);
    utility::csv_reader r(in);
    out.clear();
    std::vector<std::string> fields;
    while (r.next(fields)) out.push_back(fields);
    return r.error().text();
}

TEST(CsvReader, ReadsTheRecords) {
    struct Case {
        const char* name;
        std::string text;
        records want;
    } cases[] = {
        {"plain", "a,b\nc,d\n", {{"a", "b"}, {"c", "d"}}},
        {"no last line end", "a,b\nc,d", {{"a", "b"}, {"c", "d"}}},
        {"crlf", "a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
        {"empty fields", ",\n,x\n", {{"", ""}, {"", "x"}}},
        {"quoted separators", "\"a,b\",\"c\nd\"\n", {{"a,b", "c\nd"}}},
        {"doubled quotes", "\"say \"\"hi\"\"\",\"\"\n", {{"say \"hi\"", ""}}},
        {"crlf inside quotes reads as lf", "\"a\r\nb\",c\r\n", {{"a\nb", "c"}}},
        {"blank lines skipped", "\n\na\n\r\n\nb\n\n", {{"a"}, {"b"}}},
        {"quoted field then crlf", "\"a\"\r\n\"b\"", {{"a"}, {"b"}}},
        {"lone cr kept in a field", "a\rb,c\n", {{"a\rb", "c"}}},
        {"empty input", "", {}},
        {"blanks are data", " a , b \n", {{" a ", " b "}}},
    };
    for (const auto& c : cases) {
        records got;
        EXPECT_EQ(read_all(c.text, got), "") << c.name;
        EXPECT_EQ(got, c.want) << c.name;
    }
}

TEST(CsvReader, ErrorsNameTheLine) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t good;     // records read before the error
        std::string message;  // part of the error text
    } cases[] = {
        {"fewer fields", "a,b\nc\n", 1, "record on line 2: wrong number of fields"},
        {"more fields after blank lines", "a,b\n\n\nc,d,e\n", 1, "record on line 4: wrong number of fields"},
        {"cut-off quote", "a,b\n\"c,d\n", 1, "line 2, column 1: quoted field is not closed"},
        {"cut-off quote over lines", "a\n\"b\nc\nd", 1, "line 2, column 1"},
        {"bare quote", "a,b\nc,d\"e\n", 1, "line 2, column 4: bare quote"},
        {"text after the closing quote", "\"a\"b,c\n", 0, "line 1, column 4: extraneous character"},
        {"line counted inside quotes", "\"a\nb\",c\nd\n", 1, "record on line 3: wrong number of fields"},
    };
    for (const auto& c : cases) {
        records got;
        const auto error = read_all(c.text, got);
        EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
        EXPECT_EQ(got.size(), c.good) << c.name;
    }
}

TEST(CsvReader, StopsAfterAnErrorAndReportsRecordLines) {
    std::istringstream in("x,y\n\n\"multi\nline\",2\nshort\nz,w\n");
    utility::csv_reader r(in);
    std::vector<std::string> f;
    ASSERT_TRUE(r.next(f));
    EXPECT_EQ(r.line(), 1u);
    ASSERT_TRUE(r.next(f));
    EXPECT_EQ(r.line(), 3u);
    EXPECT_FALSE(r.next(f));
    EXPECT_TRUE(f.empty());
    EXPECT_TRUE(r.error());
    EXPECT_FALSE(r.next(f));  // the good record after the fault is not read
}

}  // namespace
