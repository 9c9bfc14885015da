#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/ucnv.h>

#include "libs.core/i8n/codec.hpp"
#include "tests/unit/support/error_of.hpp"

using ostrany::test::error_of;

namespace {

std::u16string icu_decode(const char* name, const std::string& bytes) {
    UErrorCode st = U_ZERO_ERROR;
    UConverter* cv = ucnv_open(name, &st);
    std::u16string out(bytes.size() * 2 + 4, u'\0');
    st = U_ZERO_ERROR;
    const int32_t n = ucnv_toUChars(cv, reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                                    bytes.data(), static_cast<int32_t>(bytes.size()), &st);
    ucnv_close(cv);
    out.resize(n);
    return out;
}

std::string icu_encode(const char* name, const std::u16string& text) {
    UErrorCode st = U_ZERO_ERROR;
    UConverter* cv = ucnv_open(name, &st);
    std::string out(text.size() * 4 + 4, '\0');
    st = U_ZERO_ERROR;
    const int32_t n = ucnv_fromUChars(cv, out.data(), static_cast<int32_t>(out.size()),
                                      reinterpret_cast<const UChar*>(text.data()), static_cast<int32_t>(text.size()), &st);
    ucnv_close(cv);
    out.resize(n);
    return out;
}

std::u16string decode(const std::string& name, const std::string& bytes) {
    return *i8n::codec_factory::create(name)->decode(bytes.data(), bytes.size());
}

std::string encode(const std::string& name, const std::u16string& text) {
    return *i8n::codec_factory::create(name)->encode(text.data(), text.size());
}

}  // namespace

TEST(Codec, EmptyInputGivesEmptyOutput) {
    auto c = i8n::codec_factory::create("utf-8");
    EXPECT_TRUE(c->decode("", 0)->empty());
    EXPECT_TRUE(c->encode(u"", 0)->empty());
}

TEST(Codec, UnknownEncodingFailsAtCreation) {
    EXPECT_EQ(error_of([] { i8n::codec_factory::create("no-such-charset"); }),
              "i8n::codec - cannot open ICU convertor for encoding 'no-such-charset', error 4");
}

TEST(Codec, InvalidUtf8BecomesReplacementCharacter) {
    EXPECT_EQ(decode("utf-8", "a\xC3(b"), u"a\uFFFD(b");
    EXPECT_EQ(decode("utf-8", "\xFF"), u"\uFFFD");
}

TEST(Codec, UnmappableCharacterEncodesAsSubstitutionByte) {
    EXPECT_EQ(encode("windows-1252", u"a\u4E2Db"), "a\x1A" "b");
    EXPECT_EQ(encode("windows-1252", u"\u20AC"), "\x80");
}

TEST(Codec, SingleAndMultiByteEncodingsRoundTrip) {
    const struct {
        const char* name;
        std::string bytes;
        std::u16string text;
    } cases[] = {
        {"windows-1252", "caf\xE9 \x80", u"caf\u00E9 \u20AC"},
        {"iso-8859-2", "\xB1\xE6", u"\u0105\u0107"},
        {"koi8-r", "\xC1\xC2", u"\u0430\u0431"},
        {"shift_jis", "\x93\xFA\x96\x7B", u"\u65E5\u672C"},
        {"gb18030", "\x81\x30\x81\x30", u"\u0080"},
        {"utf-16le", std::string("a\0\x3D\xD8\x00\xDE", 6), u"a\U0001F600"},
        {"utf-8", "\xF0\x9F\x98\x80", u"\U0001F600"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode(c.name, c.bytes), c.text) << c.name;
        EXPECT_EQ(encode(c.name, c.text), c.bytes) << c.name;
    }
}

// The checked UTF-8 path must give exactly what the converter gives, also where it hands over.
TEST(Codec, Utf8DecodeEqualsConverterOutput) {
    std::string long_ascii(1000, 'x');
    const std::string cases[] = {
        "plain ascii text",
        "\xEF\xBB\xBF" "bom kept",
        "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
        "\xED\xA0\x80 encoded surrogate",
        "\xC0\xAF overlong",
        "\xE0\x80\x80 overlong three",
        "\xF4\x90\x80\x80 above the range",
        "\xF0\x9F\x98 cut four-byte",
        "end cut \xE2\x82",
        "\x80 lone continuation",
        "\xEF\xBF\xBE\xEF\xBF\xBF noncharacters",
        long_ascii + "\xC3",
        long_ascii + "\xC3\xA9" + long_ascii,
        std::string("nul\0inside", 10),
    };
    auto c = i8n::codec_factory::create("utf-8");
    for (const auto& bytes : cases) EXPECT_EQ(*c->decode(bytes.data(), bytes.size()), icu_decode("UTF-8", bytes)) << bytes;
    std::u16string fast;
    EXPECT_TRUE(i8n::utf8_to_utf16(cases[2].data(), cases[2].size(), fast));
    EXPECT_FALSE(i8n::utf8_to_utf16(cases[3].data(), cases[3].size(), fast));
}

// Encoding takes shortcuts (UTF-8 by hand, one pass for others); the bytes are the converter's own.
TEST(Codec, EncodeEqualsConverterOutput) {
    const std::u16string long_ascii(1000, u'x');
    const std::u16string cases[] = {
        u"plain ascii text",
        u"\uFEFFbom kept",
        u"\u00E9\u20AC\U0001F600\U0010FFFF\u07FF\u0800\uFFFF",
        std::u16string(u"lone high \xD800 here"),
        std::u16string(u"lone low \xDC00"),
        std::u16string(u"cut pair at the end \xD83D"),
        std::u16string(u"reversed \xDE00\xD83D pair"),
        long_ascii + u"\u0416\u3042" + long_ascii,
        u"\u041F\u0440\u0438\u0432\u0435\u0442 \u3053\u3093\u306B\u3061\u306F \u20AC\u00A0",
    };
    for (const char* name : {"utf-8", "windows-1251", "shift_jis", "utf-16le", "gb18030", "iso-2022-jp"}) {
        auto c = i8n::codec_factory::create(name);
        for (const auto& text : cases) {
            if (std::string(name) == "utf-8" || text.find(u'\xD800') == std::u16string::npos) {
                EXPECT_EQ(*c->encode(text.data(), text.size()), icu_encode(name, text)) << name;
            }
        }
    }
    std::string fast;
    EXPECT_TRUE(i8n::utf16_to_utf8(cases[2].data(), cases[2].size(), fast));
    EXPECT_EQ(fast, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF");
    EXPECT_FALSE(i8n::utf16_to_utf8(cases[3].data(), cases[3].size(), fast));
}

TEST(Codec, InputThatDecodesToNothingReportsTheMeasure) {
    // A lone byte-order mark gives no text; the measuring call then reports ICU's "not terminated" warning.
    EXPECT_EQ(error_of([] { decode("utf-16", "\xFE\xFF"); }),
              "i8n::codec::decode - cannot calculate the size of buffer, required to convert from target encoding "
              "'utf-16' to UNICODE, error -124");
}

TEST(Codec, NoStateCarriesBetweenCalls) {
    auto c = i8n::codec_factory::create("shift_jis");
    EXPECT_EQ(*c->decode("\x93", 1), icu_decode("shift_jis", "\x93"));  // a cut lead byte is flushed
    EXPECT_EQ(*c->decode("\xFA\x96\x7B", 3), icu_decode("shift_jis", "\xFA\x96\x7B"));
}

TEST(Codec, OneCodecServesThreadsAtOnce) {
    auto c = i8n::codec_factory::create("windows-1252");
    const std::string bytes(100000, '\xE9');
    std::vector<std::thread> threads;
    std::vector<int> ok(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) ok[t] += *c->decode(bytes.data(), bytes.size()) == std::u16string(100000, u'\u00E9');
        });
    for (auto& th : threads) th.join();
    for (int v : ok) EXPECT_EQ(v, 20);
}
