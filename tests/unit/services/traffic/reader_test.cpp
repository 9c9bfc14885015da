// Reading whole logs and the ends of logs.
#include <gtest/gtest.h>

#include "services/traffic/input/reader.hpp"
#include "temp_tree.hpp"

namespace {

using services_test::temp_tree;

std::string hv(int session) {
    return "1714972089.000 5 10.0.0.9 TCP_MISS/200 1 GET http://a.test/ - \"hv-iid=" + std::to_string(session) +
           "\" \"hv-verdict=2\"";
}

std::vector<std::int64_t> sessions(input::Reader& reader, int* failures = nullptr) {
    std::vector<std::int64_t> out;
    input::Record r;
    bool parse_failure = false;
    while (true) {
        const auto e = reader.Next(r, parse_failure);
        if (e.is(input::ErrEOF())) break;
        if (e) {
            EXPECT_TRUE(parse_failure) << e.text();
            if (failures) ++*failures;
            continue;
        }
        out.push_back(r.Session);
    }
    return out;
}

TEST(LogReader, WholeLogWithCrLfBadLinesAndALastLineWithoutLineFeed) {
    temp_tree t;
    const auto path = t.write("2024-05-06.access.log",
                              hv(1) + "\r\n" + "garbage\r\n" + hv(2) + "\r\n\r\n" + hv(3));
    std::unique_ptr<input::Reader> reader;
    ASSERT_FALSE(input::ConstructSequential(path, "bq", reader));
    int failures = 0;
    EXPECT_EQ(sessions(*reader, &failures), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(failures, 2);  // the garbage line and the empty one
}

TEST(LogReader, ABadLastLineWithoutLineFeedIsDroppedAtTheEnd) {
    temp_tree t;
    const auto path = t.write("log", hv(1) + "\n" + "cut-off-garbage");
    std::unique_ptr<input::Reader> reader;
    ASSERT_FALSE(input::ConstructSequential(path, "hv", reader));
    int failures = 0;
    EXPECT_EQ(sessions(*reader, &failures), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(failures, 0);
}

TEST(LogReader, LongLinesCrossTheReadBuffer) {
    temp_tree t;
    std::string content;
    for (int i = 1; i <= 50; ++i) content += hv(i) + " \"hv-param1=" + std::string(static_cast<std::size_t>(i) * 300, 'p') + "\"\n";
    const auto path = t.write("log", content);
    std::unique_ptr<input::Reader> reader;
    ASSERT_FALSE(input::ConstructSequential(path, "hv", reader));
    const auto got = sessions(*reader);
    ASSERT_EQ(got.size(), 50u);
    EXPECT_EQ(got.back(), 50);
}

// Lines are given in place in the read buffer: a line crossing its end, one longer than it, and the
// offsets of each line (where it began, how far reading has come) as the file has them.
TEST(LogReader, LinesAcrossAndBeyondTheBufferKeepTheirOffsets) {
    temp_tree t;
    std::vector<std::string> lines;
    for (int i = 1; i <= 40; ++i) {
        // 40 lines of 7 000 to 14 000 bytes cross the 256 KiB buffer; line 20 is 600 000 bytes long
        const std::size_t pad = i == 20 ? 600000 : static_cast<std::size_t>(7000 + (i * 977) % 7000);
        lines.push_back(hv(i) + " \"hv-param1=" + std::string(pad, static_cast<char>('a' + i % 26)) + "\"");
    }
    std::string content;
    std::vector<std::int64_t> starts;
    const char* const ends[] = {"\n", "\r\n", "\r\r\n"};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        starts.push_back(static_cast<std::int64_t>(content.size()));
        content += lines[i] + (i + 1 == lines.size() ? "" : ends[i % 3]);
    }
    const auto path = t.write("log", content);
    std::unique_ptr<input::Reader> reader;
    ASSERT_FALSE(input::ConstructSequential(path, "hv", reader));
    input::Record r;
    bool parse_failure = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        ASSERT_FALSE(reader->Next(r, parse_failure)) << i;
        EXPECT_EQ(r.Session, static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(r.Param1, lines[i].substr(lines[i].find("hv-param1=") + 10, lines[i].size() - lines[i].find("hv-param1=") - 11)) << i;
        EXPECT_EQ(reader->LineStart(), starts[i]) << i;
        const std::int64_t next = i + 1 < lines.size() ? starts[i + 1] : static_cast<std::int64_t>(content.size());
        EXPECT_EQ(reader->Position(), next) << i;
    }
    EXPECT_TRUE(reader->Next(r, parse_failure).is(input::ErrEOF()));
    EXPECT_EQ(reader->Position(), static_cast<std::int64_t>(content.size()));
}

TEST(LogReader, RandomReadDropsTheCutFirstLineOnlyWhenItStartsInside) {
    temp_tree t;
    const std::string l1 = hv(1) + "\n", l2 = hv(2) + "\n", l3 = hv(3) + "\n";
    const auto path = t.write("log", l1 + l2 + l3);
    std::unique_ptr<input::Reader> reader;
    // Starting inside the second line: its rest is dropped.
    ASSERT_FALSE(input::ConstructRandom(path, "hv", static_cast<std::int64_t>(l3.size() + 5), reader));
    EXPECT_EQ(sessions(*reader), (std::vector<std::int64_t>{3}));
    // Starting exactly at a line start still drops that line: the reader cannot tell.
    ASSERT_FALSE(input::ConstructRandom(path, "hv", static_cast<std::int64_t>(l2.size() + l3.size()), reader));
    EXPECT_EQ(sessions(*reader), (std::vector<std::int64_t>{3}));
    // An offset at or beyond the size reads the whole file and keeps its first line.
    for (std::int64_t off : {static_cast<std::int64_t>((l1 + l2 + l3).size()), std::int64_t{1} << 40}) {
        ASSERT_FALSE(input::ConstructRandom(path, "hv", off, reader));
        EXPECT_EQ(sessions(*reader), (std::vector<std::int64_t>{1, 2, 3})) << off;
    }
    ASSERT_FALSE(input::ConstructRandom(path, "hv", 0, reader));
    EXPECT_EQ(sessions(*reader), (std::vector<std::int64_t>{1, 2, 3}));
}

TEST(LogReader, ConstructionErrors) {
    temp_tree t;
    const auto path = t.write("log", hv(1));
    const auto gz = t.write("2024-05-06.access.log.gz", "");
    std::unique_ptr<input::Reader> r;
    const struct {
        utility::error e;
        std::string text;
    } cases[] = {
        {input::ConstructSequential("", "hv", r), "ConstructSequential - path arg is empty"},
        {input::ConstructSequential(path, "", r), "ConstructSequential - dialect arg is empty"},
        {input::ConstructRandom("", "hv", 5, r), "ConstructRandom - path arg is empty"},
        {input::ConstructRandom(path, "", 5, r), "ConstructRandom - dialect arg is empty"},
        {input::ConstructSequential(t.path("missing"), "hv", r), "ConstructLines - file does not exist " + t.path("missing")},
        {input::ConstructSequential(gz, "hv", r), "E_NOTIMPL"},
        {input::ConstructSequential(path, "squid", r), "cannot create parser for unknown dialect 'squid'"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.e) << c.text;
        EXPECT_EQ(c.e.text(), c.text);
    }
}

}  // namespace
