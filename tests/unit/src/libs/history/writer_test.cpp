#include <deque>
#include <filesystem>
#include <fstream>
#include <vector>

#include <malloc.h>

#include <gtest/gtest.h>

#include "libs/history/writer.hpp"
#include "tests/unit/src/libs/history/temp_folder.hpp"
#include "tests/unit/support/error_of.hpp"

namespace {

using history::local_time;
using history::record;
using history_test::lines_of;
using history_test::read_all;

record rec(local_time t, std::string text) { return record{t, text + "\r\n", 0}; }

TEST(AccessLogWriter, EachLineGoesToTheFileOfItsOwnDate) {
    history_test::temp_folder dir;
    history::writer w(dir.path);
    std::deque<record> batch{rec({2026, 12, 14, 23, 59, 59, 900000}, "one"), rec({2026, 12, 15, 0, 0, 0, 100000}, "two"),
                             rec({2026, 12, 15, 0, 0, 1, 0}, "three")};
    w.write_lines(batch);
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(read_all(dir.path / "2026-12-14.access.log"), "one\r\n");
    EXPECT_EQ(read_all(dir.path / "2026-12-15.access.log"), "two\r\nthree\r\n");

    std::deque<record> later{rec({2026, 12, 15, 8, 0, 0, 0}, "four")};
    w.write_lines(later);
    EXPECT_EQ(lines_of(read_all(dir.path / "2026-12-15.access.log")), (std::vector<std::string>{"two", "three", "four"}));
}

std::size_t heap_in_use() {
    const auto info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

TEST(AccessLogWriter, KeepsNoBatchSizedBufferOnceABurstIsWritten) {
    history_test::temp_folder dir;
    history::writer w(dir.path);
    const local_time t{2026, 12, 15, 10, 0, 0, 0};
    std::deque<record> small{rec(t, "warm-up")};
    w.write_lines(small);
    const std::size_t before = heap_in_use();
    {
        std::deque<record> burst;
        for (int i = 0; i < 6000; ++i) burst.push_back(rec(t, std::string(500, 'x')));
        w.write_lines(burst);
        EXPECT_TRUE(burst.empty());
    }
    EXPECT_EQ(std::filesystem::file_size(dir.path / "2026-12-15.access.log"), 9u + 6000u * 502u);
    // 3 MB went through the writer; what it still holds afterwards is small.
    EXPECT_LT(heap_in_use(), before + (256u << 10));
}

TEST(AccessLogWriter, CreatesAMissingFolder) {
    history_test::temp_folder dir;
    const auto folder = dir.path / "var" / "log";
    history::writer w(folder);
    std::deque<record> batch{rec({2026, 1, 2, 3, 4, 5, 0}, "x")};
    w.write_lines(batch);
    EXPECT_EQ(read_all(folder / "2026-01-02.access.log"), "x\r\n");
}

TEST(AccessLogWriter, RefusesAFolderThatIsAFile) {
    history_test::temp_folder dir;
    const auto file = dir.path / "log";
    { std::ofstream(file) << "not a folder"; }
    EXPECT_EQ(ostrany::test::error_of([&] { history::writer w(file); }),
              "access logs folder '" + file.string() + "' does not exist or is not accessible");
}

TEST(AccessLogWriter, LinesThatCannotBeWrittenStayPendingInOrder) {
    history_test::temp_folder dir;
    history::writer w(dir.path);
    // The second date's file cannot be opened: a folder stands where it belongs.
    std::filesystem::create_directory(dir.path / "2026-12-15.access.log");
    std::deque<record> batch{rec({2026, 12, 14, 23, 0, 0, 0}, "a"), rec({2026, 12, 15, 1, 0, 0, 0}, "b"),
                             rec({2026, 12, 15, 2, 0, 0, 0}, "c")};
    EXPECT_THROW(w.write_lines(batch), std::system_error);
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch.front().line, "b\r\n");
    EXPECT_EQ(read_all(dir.path / "2026-12-14.access.log"), "a\r\n");

    std::filesystem::remove(dir.path / "2026-12-15.access.log");
    w.write_lines(batch);
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(read_all(dir.path / "2026-12-15.access.log"), "b\r\nc\r\n");
}

TEST(AccessLogWriter, CompletesALineThatWasCutByAFailedWrite) {
    history_test::temp_folder dir;
    history::writer w(dir.path);
    record r = rec({2026, 12, 14, 1, 0, 0, 0}, "abcdef");
    r.written = 3;  // "abc" reached the file before the failure
    { std::ofstream(dir.path / "2026-12-14.access.log", std::ios::binary) << "abc"; }
    std::deque<record> batch{r};
    w.write_lines(batch);
    EXPECT_EQ(read_all(dir.path / "2026-12-14.access.log"), "abcdef\r\n");
}

// Texts holding many lines, as the collector queues them: a large one goes out as it is (here the rest
// of one cut by a failed write), small ones are gathered; every text written comes back empty with its room.
TEST(AccessLogWriter, PackedTextsAreWrittenWholeAndComeBackEmptyWithTheirRoom) {
    history_test::temp_folder dir;
    history::writer w(dir.path);
    const local_time t{2026, 12, 14, 1, 0, 0, 0};
    const std::string big_line(40 << 10, 'b');
    record big{t, big_line + "\r\n" + big_line + "\r\n", 0, 2};
    big.written = 7;
    { std::ofstream(dir.path / "2026-12-14.access.log", std::ios::binary) << big.line.substr(0, 7); }
    const std::size_t big_room = big.line.capacity();
    std::deque<record> batch{big, record{t, "one\r\ntwo\r\n", 0, 2}, rec(t, "three"),
                             record{{2026, 12, 15, 0, 0, 0, 0}, "four\r\nfive\r\n", 0, 2}};
    batch.front().line.reserve(big_room);
    std::vector<std::string> spent;
    w.write_lines(batch, &spent);
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(lines_of(read_all(dir.path / "2026-12-14.access.log")),
              (std::vector<std::string>{big_line, big_line, "one", "two", "three"}));
    EXPECT_EQ(read_all(dir.path / "2026-12-15.access.log"), "four\r\nfive\r\n");
    ASSERT_EQ(spent.size(), 4u);
    for (const auto& text : spent) EXPECT_TRUE(text.empty());
    EXPECT_GE(spent.front().capacity(), big_room);
}

}  // namespace
