// chunked bodies, read strictly (CR LF after data, empty size line refused,
// at most 16 hex digits, extensions and trailers accepted and ignored) and the incremental decoder.
#include <gtest/gtest.h>

#include "tests/unit/support/error_of.hpp"

#include <string>
#include <vector>

#include "libs.core/protocol/chunks.hpp"

namespace {

using http::chunk;
using http::protocol_error;

using ostrany::test::error_of;

const std::string hello = "5\r\nhello\r\n0\r\n\r\n";

TEST(Unchunk, WholeBody) {
    std::vector<chunk> l;
    EXPECT_EQ(http::chunks_factory::unchunk(hello, l), hello.size());
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0], (chunk{5, "hello"}));
    EXPECT_EQ(l[1], (chunk{0, ""}));
    EXPECT_TRUE(http::verify_chunks(l));
    EXPECT_EQ(http::join_chunks(l), "hello");
}

TEST(Unchunk, PartialInput) {
    std::vector<chunk> a;
    EXPECT_EQ(http::chunks_factory::unchunk("5\r\nhel", a), 0u);
    EXPECT_TRUE(a.empty());
    std::vector<chunk> b;
    EXPECT_EQ(http::chunks_factory::unchunk("5\r\nhello\r\n", b), 10u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_FALSE(http::verify_chunks(b));
    std::vector<chunk> c;
    EXPECT_EQ(http::chunks_factory::unchunk("5\r\nhello\r", c), 0u);  // the CR LF must have arrived
    std::vector<chunk> d;
    EXPECT_EQ(http::chunks_factory::unchunk("", d), 0u);
    std::vector<chunk> e;
    EXPECT_EQ(http::chunks_factory::unchunk("5", e), 0u);
    std::vector<chunk> f;  // the last chunk waits for the empty line that ends the trailer section
    EXPECT_EQ(http::chunks_factory::unchunk("5\r\nhello\r\n0\r\n", f), 10u);
    EXPECT_EQ(f.size(), 1u);
}

TEST(Unchunk, NonEmptyListFailsAtOnce) {
    std::vector<chunk> l{{1, "a"}};
    EXPECT_EQ(error_of([&] { http::chunks_factory::unchunk(hello, l); }),
              "chunks_factory::unchunk - input array not empty");
}

struct size_case {
    const char* body;
    const char* error;     // exact message, nullptr: accepted
    std::uint64_t first;   // size of the first chunk when accepted
};

class SizeLines : public ::testing::TestWithParam<size_case> {};

TEST_P(SizeLines, Case) {
    const auto& c = GetParam();
    std::vector<chunk> l;
    const auto err = error_of([&] { http::chunks_factory::unchunk(c.body, l); });
    if (c.error) {
        EXPECT_EQ(err, c.error) << c.body;
    } else {
        ASSERT_EQ(err, "") << c.body;
        ASSERT_FALSE(l.empty()) << c.body;
        EXPECT_EQ(l.front().size, c.first);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SizeLines,
    ::testing::Values(
        // the common cases
        size_case{"a\r\n0123456789\r\n0\r\n\r\n", nullptr, 10},
        // white space after the size only before a ";"
        size_case{"a \r\n0123456789\r\n0\r\n\r\n", "chunk size indicator contains non hex digit", 0},
        size_case{"a\t\r\n0123456789\r\n0\r\n\r\n", "chunk size indicator contains non hex digit", 0},
        size_case{"a;x=1 \r\n0123456789\r\n0\r\n\r\n", "chunk size indicator contains non hex digit", 0},
        size_case{"a\t;x\r\n0123456789\r\n0\r\n\r\n", nullptr, 10},
        size_case{" a\r\n0123456789\r\n0\r\n\r\n", "chunk size indicator contains non hex digit", 0},
        size_case{"A\r\n0123456789\r\n0\r\n\r\n", nullptr, 10},
        size_case{"g\r\nx\r\n", "chunk size indicator contains non hex digit", 0},
        size_case{"-1\r\nx\r\n", "chunk size indicator contains non hex digit", 0},
        size_case{"0x5\r\nhello\r\n", "chunk size indicator contains non hex digit", 0},
        // extensions are accepted and ignored
        size_case{"a;x=1\r\n0123456789\r\n0\r\n\r\n", nullptr, 10},
        size_case{"a ; x = \"q;\\\"\" ; y\r\n0123456789\r\n0\r\n\r\n", nullptr, 10},
        size_case{"5;\r\nhello\r\n", "chunk size indicator contains non hex digit", 0},
        size_case{"5;x=\r\nhello\r\n", "chunk size indicator contains non hex digit", 0},
        size_case{"5;x=\"open\r\nhello\r\n", "chunk size indicator contains non hex digit", 0},
        size_case{"5 5\r\nhello\r\n", "chunk size indicator contains non hex digit", 0},
        // an empty size line is an error, never a size of 0
        size_case{"\r\nhello\r\n", "chunk size indicator is empty", 0},
        // at most 16 hex digits, overflow-safe
        size_case{"00000000000000005\r\nhello\r\n", "chunk size indicator has more than 16 hex digits", 0},
        size_case{"10000000000000000\r\nx\r\n", "chunk size indicator has more than 16 hex digits", 0},
        // data must be followed by CR LF, never by any two bytes
        size_case{"5\r\nhelloXY0\r\n\r\n", "chunks_factory::unchunk - chunk data is not followed by CR LF", 0},
        size_case{"5\r\nhello\n0\r\n\r\n", "chunks_factory::unchunk - chunk data is not followed by CR LF", 0},
        size_case{"5\r\nhelloX", "chunks_factory::unchunk - chunk data is not followed by CR LF", 0},
        // framing lines end with CR LF
        size_case{"5\nhello\r\n", "chunks_factory::unchunk - line does not end with CR LF", 0}));

TEST(Unchunk, HugeSizeStaysIncompleteAndKeepsEarlierChunks) {
    std::vector<chunk> l;
    EXPECT_EQ(http::chunks_factory::unchunk("1\r\na\r\nffffffffffffffff\r\nxyz", l), 6u);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].data, "a");
}

TEST(Unchunk, TrailersAreAcceptedAndIgnored) {
    const std::string body = "5\r\nhello\r\n0\r\nExpires: never\r\nX-Sum: 1\r\n\r\n";
    std::vector<chunk> l;
    EXPECT_EQ(http::chunks_factory::unchunk(body, l), body.size());
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(http::join_chunks(l), "hello");
    // A trailer section that has not ended yet: the last chunk is not taken.
    std::vector<chunk> m;
    EXPECT_EQ(http::chunks_factory::unchunk("5\r\nhello\r\n0\r\nExpires: never\r\n", m), 10u);
    EXPECT_EQ(m.size(), 1u);
    // Trailer lines are checked like header lines.
    std::vector<chunk> n;
    EXPECT_NE(error_of([&] { http::chunks_factory::unchunk("0\r\nbad line\r\n\r\n", n); }).find("has no colon"),
              std::string::npos);
}

TEST(Unchunk, StopsAtTheEndOfTheBody) {
    // Bytes after the last chunk are beyond the framing: they are not taken.
    const std::string body = hello + "GET / HTTP/1.1\r\n\r\n";
    std::vector<chunk> l;
    EXPECT_EQ(http::chunks_factory::unchunk(body, l), hello.size());
    EXPECT_TRUE(http::verify_chunks(l));
}

TEST(Unchunk, LimitsOnFramingLines) {
    std::vector<chunk> l;
    const std::string long_ext = "5;" + std::string(5000, 'x');
    EXPECT_EQ(error_of([&] { http::chunks_factory::unchunk(long_ext, l); }),
              "chunks_factory::unchunk - chunk size line is too long");
    std::vector<chunk> m;
    const std::string long_trailer = "0\r\nX: " + std::string(70000, 'y');
    EXPECT_EQ(error_of([&] { http::chunks_factory::unchunk(long_trailer, m); }),
              "chunks_factory::unchunk - trailer section is too long");
}

TEST(Chunks, VerifyAndJoin) {
    EXPECT_FALSE(http::verify_chunks({}));
    const std::vector<chunk> inner_zero{{1, "a"}, {0, ""}, {1, "b"}};
    EXPECT_EQ(error_of([&] { http::verify_chunks(inner_zero); }), "http::verify_chunks - only the last chunk must be 0");
    EXPECT_EQ(error_of([&] { http::join_chunks(inner_zero); }), "http::verify_chunks - only the last chunk must be 0");
    EXPECT_EQ(http::join_chunks({{1, "a"}, {2, "bc"}}), "abc");
    EXPECT_EQ(http::join_chunks({}), "");
}

TEST(Chunks, JoinReservesWhatTheDataNeeds) {
    // Reserving 4096 bytes per chunk would take 4 GiB here.
    std::vector<chunk> many(1000000, chunk{1, "x"});
    many.push_back({0, ""});
    EXPECT_EQ(http::join_chunks(many).size(), 1000000u);
}

TEST(Chunks, ParseChunkSize) {
    EXPECT_EQ(http::parse_chunk_size("0"), 0u);
    EXPECT_EQ(http::parse_chunk_size("ff"), 255u);
    EXPECT_EQ(http::parse_chunk_size("FfFfFfFfFfFfFfFf"), 0xFFFFFFFFFFFFFFFFull);
    EXPECT_THROW(http::parse_chunk_size(""), protocol_error);
    EXPECT_THROW(http::parse_chunk_size("a "), protocol_error);
    EXPECT_THROW(http::parse_chunk_size("a;x"), protocol_error);
    EXPECT_THROW(http::parse_chunk_size("00000000000000000"), protocol_error);
}

// ---- incremental decoder ------------------------------------------------------------------------

TEST(ChunkedDecoder, DecodesByteByByte) {
    const std::string body = "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-T: 1\r\n\r\nNEXT";
    http::chunked_decoder d;
    std::string out;
    std::size_t taken = 0;
    for (std::size_t i = 0; i < body.size() && !d.done(); ++i) taken += d.feed(std::string_view(body).substr(i, 1), out);
    EXPECT_TRUE(d.done());
    EXPECT_EQ(out, "hello world");
    EXPECT_EQ(taken, body.size() - 4);
    EXPECT_EQ(d.body_size(), 11u);
}

TEST(ChunkedDecoder, PassesDataOnBeforeTheChunkEnds) {
    http::chunked_decoder d;
    std::string out;
    EXPECT_EQ(d.feed("a\r\n01234", out), 8u);
    EXPECT_EQ(out, "01234");
    EXPECT_FALSE(d.done());
}

TEST(ChunkedDecoder, AgreesWithUnchunkOnErrors) {
    for (const char* body : {"5\r\nhelloXY", "\r\n", "5\nhello", "z\r\n", "0\r\nbad\r\n\r\n",
                             "00000000000000005\r\nhello\r\n", "5 \r\nhello\r\n"}) {
        http::chunked_decoder d;
        std::string out;
        EXPECT_THROW(d.feed(body, out), protocol_error) << body;
        std::vector<chunk> l;
        EXPECT_THROW(http::chunks_factory::unchunk(body, l), protocol_error) << body;
    }
}

}  // namespace
