#include "libs.core/av/idl/scan.hpp"

#include <gtest/gtest.h>

namespace {

std::string result_bytes(std::uint32_t status, std::string reason) {
    std::string out;
    platform::rpc::put_u32(out, status);
    reason.resize(64, '\0');
    return out + reason;
}

}  // namespace

TEST(AvIdl, TheInterfaceIdentity) {
    EXPECT_EQ(av::idl::interface().text(), "a7702920-e7b0-49df-b03a-bbe509d02d79");
    EXPECT_EQ(av::idl::interface().major, 1);
    EXPECT_EQ(av::idl::interface().minor, 0);
}

TEST(AvIdl, ScanBufArgumentsRoundTrip) {
    const std::string buffer("EICAR\0bytes", 11);
    av::idl::av_result garbage;
    garbage.status = 77;
    garbage.set_reason("left over");
    const auto parts = av::idl::encode_scan_buf(buffer.size(), garbage);
    const auto body = parts.prefix + buffer + parts.suffix;
    EXPECT_EQ(body.size(), 4 + 11 + 4 + 68u);
    std::string_view got;
    av::idl::av_result r;
    ASSERT_TRUE(av::idl::decode_scan_buf(body, got, r));
    EXPECT_EQ(got, buffer);
    EXPECT_EQ(r.status, 77u);
    EXPECT_EQ(r.reason_text(), "left over");

    std::string length_differs = body;
    length_differs[4 + 11] = 12;
    for (const auto& bad : {body.substr(0, body.size() - 1), body + "x", length_differs, std::string("\x05\0\0\0", 4)}) {
        EXPECT_FALSE(av::idl::decode_scan_buf(bad, got, r));
    }
}

TEST(AvIdl, ScanNameArgumentsRoundTrip) {
    const auto body = av::idl::encode_scan_name("/var/temp/x");
    std::string_view name;
    av::idl::av_result r;
    ASSERT_TRUE(av::idl::decode_scan_name(body, name, r));
    EXPECT_EQ(name, "/var/temp/x");
    EXPECT_FALSE(av::idl::decode_scan_name(body.substr(0, body.size() - 1), name, r));
}

TEST(AvIdl, ResultRecords) {
    struct case_ {
        std::string bytes;
        std::uint32_t status;
        std::string text;
    };
    for (const auto& c : std::vector<case_>{
             {result_bytes(0, ""), 0, ""},
             {result_bytes(1, "Eicar-Signature"), 1, "Eicar-Signature"},
             {result_bytes(2, std::string("error 5\0tail", 12)), 2, "error 5"},  // read up to the first zero
             {result_bytes(1, std::string(64, 'N')), 1, std::string(64, 'N')},   // never beyond the field
             {result_bytes(0xffffffff, "x"), 0xffffffff, "x"},
         }) {
        av::idl::av_result r;
        ASSERT_TRUE(av::idl::decode_result(c.bytes, r));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.reason_text(), c.text);
        EXPECT_EQ(av::idl::encode_result(r), c.bytes);
    }
    av::idl::av_result r;
    EXPECT_FALSE(av::idl::decode_result(result_bytes(0, "").substr(1), r));
    EXPECT_FALSE(av::idl::decode_result(result_bytes(0, "") + "x", r));
    r.set_reason(std::string(100, 'L'));  // cut to 63 bytes and a zero
    EXPECT_EQ(r.reason_text(), std::string(63, 'L'));
}
