#include "platform/rpc/codec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <type_traits>

namespace rpc = platform::rpc;

namespace {

const auto av_id = rpc::interface_id::parse("a7702920-e7b0-49df-b03a-bbe509d02d79", 1, 0);

std::string hex(std::string_view s) {
    static constexpr char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

}  // namespace

TEST(RpcInterfaceId, BytesFollowTheTextAndTheTextComesBack) {
    EXPECT_EQ(hex(std::string_view(reinterpret_cast<const char*>(av_id.uuid.data()), 16)),
              "a7702920e7b049dfb03abbe509d02d79");
    EXPECT_EQ(av_id.text(), "a7702920-e7b0-49df-b03a-bbe509d02d79");
    EXPECT_EQ(rpc::interface_id::parse("A7702920-E7B0-49DF-B03A-BBE509D02D79", 1, 0), av_id);
    EXPECT_EQ(rpc::endpoint_path("/var/run/rpc", av_id), "/var/run/rpc/a7702920-e7b0-49df-b03a-bbe509d02d79.sock");
    EXPECT_EQ(rpc::endpoint_path("/var/run/rpc/", av_id), "/var/run/rpc/a7702920-e7b0-49df-b03a-bbe509d02d79.sock");
    for (const char* bad : {"", "a7702920-e7b0-49df-b03a-bbe509d02d7", "a7702920-e7b0-49df-b03a-bbe509d02d799",
                            "a7702920xe7b0-49df-b03a-bbe509d02d79", "g7702920-e7b0-49df-b03a-bbe509d02d79"})
        EXPECT_THROW(rpc::interface_id::parse(bad, 1, 0), std::invalid_argument) << bad;
}

TEST(RpcFrames, RequestBytesAreLittleEndian) {
    const auto id = rpc::interface_id::parse("00112233-4455-6677-8899-aabbccddeeff", 0x0102, 0x0304);
    EXPECT_EQ(hex(rpc::encode_request(id, 0x0a0b0c0d, "xy")),
              hex("ORP1") + "00112233445566778899aabbccddeeff" + "0201" + "0403" + "0d0c0b0a" + "02000000" + hex("xy"));
    EXPECT_EQ(hex(rpc::encode_reply(0, "z")), hex("ORP1") + "00000000" + "01000000" + hex("z"));
    EXPECT_EQ(hex(rpc::encode_reply(1783, "ignored")), hex("ORP1") + "f7060000" + "00000000");
}

TEST(RpcFrames, RoundTrips) {
    struct request_case {
        std::uint32_t opnum;
        std::string body;
    };
    for (const auto& c : std::vector<request_case>{{0, ""}, {2, std::string(1, '\0')}, {0xffffffff, std::string(70000, 'b')}}) {
        const auto frame = rpc::encode_request(av_id, c.opnum, c.body);
        rpc::request_head h;
        ASSERT_EQ(rpc::decode_request_head(frame, h), rpc::frame_error::none);
        EXPECT_EQ(h.id, av_id);
        EXPECT_EQ(h.opnum, c.opnum);
        EXPECT_EQ(h.body_length, c.body.size());
        EXPECT_EQ(frame.substr(rpc::request_head_size), c.body);
    }
    struct reply_case {
        std::uint32_t status;
        std::string body;
        std::string expected_body;
    };
    for (const auto& c : std::vector<reply_case>{{0, "", ""}, {0, "abc", "abc"}, {1717, "", ""}, {1745, "dropped", ""}}) {
        const auto frame = rpc::encode_reply(c.status, c.body);
        rpc::reply_head h;
        ASSERT_EQ(rpc::decode_reply_head(frame, h), rpc::frame_error::none);
        EXPECT_EQ(h.status, c.status);
        EXPECT_EQ(frame.substr(rpc::reply_head_size), c.expected_body);
        EXPECT_EQ(h.body_length, c.expected_body.size());
    }
}

TEST(RpcFrames, MalformedHeads) {
    const auto request = rpc::encode_request(av_id, 0, "abcd");
    const auto reply = rpc::encode_reply(0, "abcd");
    auto with_length = [](std::string frame, std::size_t at, std::uint32_t length) {
        std::string le;
        rpc::put_u32(le, length);
        return frame.replace(at, 4, le);
    };
    struct head_case {
        std::string name;
        std::string bytes;
        std::size_t max_body;
        rpc::frame_error expected;
    };
    const std::vector<head_case> requests{
        {"empty", "", 1000, rpc::frame_error::short_head},
        {"one byte short", request.substr(0, 31), 1000, rpc::frame_error::short_head},
        {"wrong magic", "ORP2" + request.substr(4), 1000, rpc::frame_error::bad_magic},
        {"over the reader's limit", request, 3, rpc::frame_error::too_large},
        {"over the frame limit", with_length(request, 28, 0xffffffff), rpc::max_frame - 32, rpc::frame_error::too_large},
        {"at the limit", request, 4, rpc::frame_error::none},
    };
    for (const auto& c : requests) {
        rpc::request_head h;
        EXPECT_EQ(rpc::decode_request_head(c.bytes, h, c.max_body), c.expected) << c.name;
    }
    const std::vector<head_case> replies{
        {"one byte short", reply.substr(0, 11), 1000, rpc::frame_error::short_head},
        {"wrong magic", "orp1" + reply.substr(4), 1000, rpc::frame_error::bad_magic},
        {"over the reader's limit", reply, 3, rpc::frame_error::too_large},
        {"over the frame limit", with_length(reply, 8, 0x10000000), rpc::max_frame - 12, rpc::frame_error::too_large},
        {"a failure with a body", with_length(rpc::encode_reply(1783, ""), 8, 4) + "abcd", 1000,
         rpc::frame_error::bad_status},
    };
    for (const auto& c : replies) {
        rpc::reply_head h;
        EXPECT_EQ(rpc::decode_reply_head(c.bytes, h, c.max_body), c.expected) << c.name;
    }
}

TEST(RpcArguments, WrittenAndReadInParameterOrder) {
    rpc::writer w;
    w.bytes(std::string("a\0b", 3)).u32(7).string("name").record("RECORD").bytes("");
    rpc::reader r(w.data());
    std::string_view bytes, text, record, empty;
    std::uint32_t n = 0;
    ASSERT_TRUE(r.bytes(bytes));
    ASSERT_TRUE(r.u32(n));
    ASSERT_TRUE(r.string(text));
    ASSERT_TRUE(r.record(6, record));
    ASSERT_TRUE(r.bytes(empty));
    EXPECT_TRUE(r.done());
    EXPECT_EQ(bytes, std::string_view("a\0b", 3));
    EXPECT_EQ(n, 7u);
    EXPECT_EQ(text, "name");
    EXPECT_EQ(record, "RECORD");
    EXPECT_TRUE(empty.empty());
    // The string's count includes its closing zero.
    EXPECT_EQ(hex(rpc::writer().string("ab").data()), "03000000" "616200");
}

// A reader keeps a view of its body: one made from a temporary would read freed memory.
static_assert(!std::is_constructible_v<rpc::reader, std::string>);
static_assert(std::is_constructible_v<rpc::reader, const std::string&>);
static_assert(std::is_constructible_v<rpc::reader, std::string_view>);

TEST(RpcArguments, MalformedBodies) {
    auto le = [](std::uint32_t v) {
        std::string s;
        rpc::put_u32(s, v);
        return s;
    };
    struct case_ {
        std::string name;
        std::string body;
        bool is_string;
    };
    for (const auto& c : std::vector<case_>{
             {"count beyond the body", le(5) + "abcd", false},
             {"count of four gigabytes", le(0xffffffff) + "abcd", false},
             {"half a count", "\x01\x00", false},
             {"string of count 0", le(0), true},
             {"string without its zero", le(2) + "ab", true},
             {"string with a zero inside", le(4) + std::string("a\0b\0", 4), true},
         }) {
        rpc::reader r(c.body);
        std::string_view v;
        EXPECT_FALSE(c.is_string ? r.string(v) : r.bytes(v)) << c.name;
    }
    const std::string two_arguments = le(1) + "a" + "x";
    rpc::reader trailing(two_arguments);
    std::string_view v;
    ASSERT_TRUE(trailing.bytes(v));
    EXPECT_FALSE(trailing.done());
}
