// Base64.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "include.core/utility/text/base64.hpp"

namespace {

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

struct b64_case {
    const char* plain;
    const char* encoded;
};

class Base64Rfc4648 : public ::testing::TestWithParam<b64_case> {};

TEST_P(Base64Rfc4648, RoundTrip) {
    const auto& c = GetParam();
    EXPECT_EQ(base64::encode(bytes(c.plain)), c.encoded);
    EXPECT_EQ(base64::decode(c.encoded), bytes(c.plain));
    EXPECT_EQ(base64::encode(std::string_view(c.plain)), c.encoded);
    EXPECT_EQ(base64::decode_to_string(c.encoded), c.plain);
}

// RFC 4648 section 10.
INSTANTIATE_TEST_SUITE_P(Vectors, Base64Rfc4648,
                         ::testing::Values(b64_case{"", ""}, b64_case{"f", "Zg=="}, b64_case{"fo", "Zm8="},
                                           b64_case{"foo", "Zm9v"}, b64_case{"foob", "Zm9vYg=="},
                                           b64_case{"fooba", "Zm9vYmE="}, b64_case{"foobar", "Zm9vYmFy"}));

TEST(Base64, EncodeOneByteEndsInTwoEquals) {
    const auto s = base64::encode(std::vector<std::uint8_t>{0xFF});
    EXPECT_EQ(s, "/w==");
    EXPECT_EQ(base64::encode(std::vector<std::uint8_t>{0xFB, 0xEF, 0xBE}), "++++");
}

TEST(Base64, DecodeStopsAtFirstNonAlphabetCharacter) {
    // The third character is a blank: only the first two are decoded (one byte).
    EXPECT_EQ(base64::decode("Zm 9v"), bytes("f"));
    EXPECT_EQ(base64::decode("Zm9v\r\nYmFy"), bytes("foo"));
    EXPECT_EQ(base64::decode("Zm9v-_"), bytes("foo"));  // URL-safe characters are not in the alphabet
    EXPECT_EQ(base64::decode("=Zm9v"), bytes(""));
    EXPECT_EQ(base64::decode(""), bytes(""));
}

TEST(Base64, PaddingIsOptional) {
    EXPECT_EQ(base64::decode("Zm9vYg=="), base64::decode("Zm9vYg"));
    EXPECT_EQ(base64::decode("Zm9vYmE="), base64::decode("Zm9vYmE"));
    EXPECT_EQ(base64::decode("Zm9vY"), bytes("foo"));  // a single final character gives nothing
}

TEST(Base64Strict, TakesOnlyTheCanonicalSpellingOfRfc4648) {
    struct strict_case {
        std::string text;
        bool valid;
        const char* plain;
    };
    const strict_case cases[] = {
        {"", true, ""},
        {"Zg==", true, "f"},
        {"Zm8=", true, "fo"},
        {"Zm9v", true, "foo"},
        {"Zm9vYmFy", true, "foobar"},
        {"++//", true, "\xfb\xef\xff"},
        {"Zm9vYg", false, nullptr},        // padding left out
        {"Zm9vYg=", false, nullptr},       // padding cut short
        {"Zm9vYg===", false, nullptr},     // one "=" too many
        {"Zg==Zg==", false, nullptr},      // more after the padding
        {"Zm9v!!!x", false, nullptr},      // a suffix outside the alphabet
        {"Zm9vYmFy!", false, nullptr},
        {"Zm9v YmFy", false, nullptr},     // a blank inside
        {" Zm9v", false, nullptr},
        {"Zm9v\r\n", false, nullptr},
        {"Zm9v-_==", false, nullptr},      // URL-safe alphabet
        {"Zm=v", false, nullptr},          // "=" inside
        {"====", false, nullptr},
        {"A===", false, nullptr},
        {"Zh==", false, nullptr},          // unused bits set: "Zg==" spelled otherwise
        {"Zm9=", false, nullptr},          // same for a final pair
        {std::string("Zg=\0", 4), false, nullptr},  // a NUL in place of the last "="
    };
    for (const auto& c : cases) {
        const auto out = base64::decode_strict(c.text);
        EXPECT_EQ(out.has_value(), c.valid) << '"' << c.text << '"';
        if (c.valid && out) {
            EXPECT_EQ(*out, c.plain) << c.text;
        }
    }
}

TEST(Base64, AllBytes) {
    std::vector<std::uint8_t> all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
    EXPECT_EQ(base64::decode(base64::encode(all)), all);
    EXPECT_EQ(base64::decode_strict(base64::encode(all)), std::string(all.begin(), all.end()));
}

// The JSON APIs' form: either alphabet, padding optional, nothing else.
TEST(Base64, AnyAlphabetDecoding) {
    struct row {
        const char* text;
        bool ok;
        const char* plain;
    };
    for (const row& c : {row{"+/8=", true, "\xfb\xff"}, row{"-_8", true, "\xfb\xff"}, row{"-_8=", true, "\xfb\xff"},
                         row{"", true, ""}, row{"YWJjZA", true, "abcd"}, row{"YWJjZA====", true, "abcd"},
                         row{"ab$c", false, ""}, row{"YW=Jj", false, ""}, row{"Y", false, ""}, row{"YWJjZ", false, ""}}) {
        std::string out = "left over";
        EXPECT_EQ(base64::decode_any_alphabet(c.text, out), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(out, c.plain) << c.text;
        }
    }
    // Encoding has one form: the standard alphabet with padding.
    EXPECT_EQ(base64::encode(std::string_view("\xfb\xff")), "+/8=");
    EXPECT_EQ(base64::encode(std::string_view("abcd")), "YWJjZA==");
}

TEST(Base64, ThirtyTwoBitSizeLimits) {
    std::int32_t n = 0;
    EXPECT_TRUE(base64::detail::encoded_length(3, n));
    EXPECT_EQ(n, 4);
    // (n + 2) / 3 * 4 must fit a signed 32-bit value.
    EXPECT_TRUE(base64::detail::encoded_length(1610612733, n));
    EXPECT_EQ(n, 2147483644);
    EXPECT_FALSE(base64::detail::encoded_length(1610612734, n));
    EXPECT_FALSE(base64::detail::encoded_length(std::size_t(1) << 40, n));
    EXPECT_TRUE(base64::detail::decoded_length(std::numeric_limits<std::int32_t>::max(), n));
    EXPECT_FALSE(base64::detail::decoded_length(std::size_t(std::numeric_limits<std::int32_t>::max()) + 1, n));
    EXPECT_TRUE(base64::detail::decoded_length(6, n));
    EXPECT_EQ(n, 4);
}

}  // namespace
