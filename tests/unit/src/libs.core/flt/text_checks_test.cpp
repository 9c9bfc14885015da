// The body decoder the text-reading filters share, and the dynamic-classifier step with its trust rules.
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "libs.core/flt/body_format.hpp"
#include "libs.core/flt/dyn_check.hpp"
#include "libs.core/pack/pack.hpp"
#include "libs.core/protocol/factory.hpp"
#include "libs.core/text_classifier/classifier.hpp"
#include "tests/unit/support/error_of.hpp"

using ostrany::test::error_of;

namespace {

std::shared_ptr<br::response> response_with(const std::string& fields, std::string body) {
    auto r = std::make_shared<br::response>();
    http::factory::construct_response("HTTP/1.1 200 OK\r\n" + fields + "\r\n", r);
    r->body = std::make_shared<std::string>(std::move(body));
    return r;
}

std::string packed(const std::string& coding, const std::string& text) {
    return pack::factory::create(coding, pack::options{UINT64_MAX, false})->pack(text);
}

// Words in a varying order, so that every coding puts out bytes well before its stream ends.
std::string make_page() {
    std::string s = "<html><body>";
    unsigned x = 1;
    const char* words[] = {"alpha ", "beta ", "gamma ", "delta ", "<p>", "epsilon ", "zeta\n"};
    while (s.size() < 40000) {
        x = x * 1103515245u + 12345u;
        s += words[(x >> 16) % 7];
    }
    return s + "</body></html>";
}

const std::string page = make_page();

// Every Content-Encoding line joins one list, undone from its last coding back to its first.
TEST(DecodeBody, UndoesTheCodingListRightToLeft) {
    const std::string raw_deflate = [] {
        // "deflate" as some servers send it: no zlib header.
        const std::string z = packed("deflate", page);
        return std::string(z.substr(2, z.size() - 6));
    }();
    const struct {
        std::string fields;         // Content-Encoding lines
        std::string body;           // what the body is
        std::string unscannable;    // the coding that stops the reading; "" when it decodes
    } cases[] = {
        {"", page, ""},
        {"Content-Encoding: gzip\r\n", packed("gzip", page), ""},
        {"Content-Encoding:  GZIP \r\n", packed("gzip", page), ""},
        {"Content-Encoding: x-gzip\r\n", packed("gzip", page), ""},
        {"Content-Encoding: br\r\n", packed("br", page), ""},
        {"Content-Encoding: zstd\r\n", packed("zstd", page), ""},
        {"Content-Encoding: Deflate\r\n", packed("deflate", page), ""},
        {"Content-Encoding: deflate\r\n", raw_deflate, ""},
        {"Content-Encoding: identity\r\n", page, ""},
        {"Content-Encoding: identity, gzip\r\n", packed("gzip", page), ""},
        {"Content-Encoding: gzip, gzip\r\n", packed("gzip", packed("gzip", page)), ""},
        {"Content-Encoding: gzip\r\nContent-Encoding: gzip\r\n", packed("gzip", packed("gzip", page)), ""},
        {"Content-Encoding: gzip, br\r\n", packed("br", packed("gzip", page)), ""},
        {"Content-Encoding: zstd,, deflate ,identity\r\n", packed("deflate", packed("zstd", page)), ""},
        {"Content-Encoding: br\r\nContent-Encoding: gzip, zstd\r\n", packed("zstd", packed("gzip", packed("br", page))), ""},
        {"Content-Encoding: gzip, gzip, gzip, gzip\r\n", packed("gzip", packed("gzip", packed("gzip", packed("gzip", page)))), "gzip"},
        {"Content-Encoding: compress\r\n", page, "compress"},
        {"Content-Encoding: dcb\r\n", page, "dcb"},
        {"Content-Encoding: x-unknown, gzip\r\n", packed("gzip", page), "x-unknown"},
    };
    for (const auto& c : cases) {
        const auto r = response_with(c.fields, c.body);
        const auto d = flt::htm::decode_body(1 << 20, r);
        EXPECT_EQ(d.unscannable, c.unscannable) << c.fields;
        EXPECT_EQ(flt::read_content_codings(r->headers).unscannable, c.unscannable) << c.fields;
        if (!c.unscannable.empty()) {
            EXPECT_FALSE(d.bytes) << c.fields;
            continue;
        }
        ASSERT_TRUE(d.bytes) << c.fields;
        EXPECT_TRUE(*d.bytes == page) << c.fields;
        // What has no coding to undo is the response's own body, not a copy.
        EXPECT_EQ(d.bytes == r->body, c.body == page) << c.fields;
        EXPECT_FALSE(d.report.cut || d.report.input_left) << c.fields;
    }
}

// The origin is offered only what the filters can undo.
TEST(AcceptedCodings, AreNarrowedToWhatTheFiltersUndo) {
    const struct {
        std::string fields;
        std::string expected;  // the Accept-Encoding sent on; "-" for none
    } cases[] = {
        {"Accept-Encoding: gzip, deflate, br, zstd, dcb, dcz\r\n", "gzip, deflate, br, zstd"},
        {"Accept-Encoding: gzip;q=0.5, *;q=0.1, compress\r\n", "gzip;q=0.5"},
        {"Accept-Encoding: sdch\r\nAccept-Encoding: BR\r\n", "BR"},
        {"Accept-Encoding: compress\r\n", "identity"},
        {"Accept-Encoding: identity, x-gzip\r\n", "identity, x-gzip"},
        {"", "-"},
    };
    for (const auto& c : cases) {
        http::headers h;
        const std::string text = c.fields + "Available-Dictionary: :pZGm1Av0IEBKARczz7exkNYsZb8LzaMrV7J32a2fFG4=:\r\n";
        auto r = response_with(text, "");
        flt::narrow_accepted_codings(r->headers);
        EXPECT_EQ(r->headers.count("Accept-Encoding"), c.expected == "-" ? 0u : 1u) << c.fields;
        if (c.expected != "-") {
            EXPECT_EQ(*r->headers.find("Accept-Encoding"), c.expected) << c.fields;
        }
        EXPECT_EQ(r->headers.find("Available-Dictionary"), nullptr) << c.fields;
    }
}

TEST(DecodeBody, NoBodyGivesNull) {
    EXPECT_FALSE(flt::htm::decode_body(100, nullptr).bytes);
    EXPECT_FALSE(flt::htm::decode_body(100, response_with("Content-Encoding: gzip\r\n", "")).bytes);
    auto r = response_with("", "x");
    r->body.reset();
    EXPECT_FALSE(flt::htm::decode_body(100, r).bytes);
}

TEST(DecodeBody, LimitCutsAndReports) {
    const auto d = flt::htm::decode_body(20000, response_with("Content-Encoding: gzip\r\n", packed("gzip", page)));
    EXPECT_TRUE(d.report.cut);
    // Cut in the step that passed the limit: past it, never a whole step beyond.
    EXPECT_GT(d.bytes->size(), 20000u);
    EXPECT_LE(d.bytes->size(), 20000u + 4096u);
    EXPECT_EQ(*d.bytes, page.substr(0, d.bytes->size()));
}

TEST(DecodeBody, LimitIsHeldAtThirtyTwoMebibytes) {
    // 33 gzip members of 1 MiB each: every member is decoded, so the limit is what stops it.
    const std::string member = packed("gzip", std::string(1u << 20, ' '));
    std::string body;
    for (int i = 0; i < 33; ++i) body += member;
    const auto d = flt::htm::decode_body(UINT64_MAX, response_with("Content-Encoding: gzip\r\n", body));
    EXPECT_TRUE(d.report.cut);
    EXPECT_LE(d.bytes->size(), flt::htm::max_decoded_body + 4096);
}

TEST(DecodeBody, BytesBehindTheStreamAreReported) {
    const auto d = flt::htm::decode_body(1 << 20, response_with("Content-Encoding: br\r\n", packed("br", page) + "junk"));
    EXPECT_EQ(*d.bytes, page);
    EXPECT_TRUE(d.report.input_left);
}

TEST(DecodeBody, DamagedStreamThrowsWholeAndGivesItsPrefixPartial) {
    for (const std::string coding : {"gzip", "br", "deflate"}) {
        const std::string whole = packed(coding, page);
        const auto r = response_with("Content-Encoding: " + coding + "\r\n", whole.substr(0, whole.size() / 2));
        EXPECT_NE(error_of([&] { flt::htm::decode_body(1 << 20, r); }), "") << coding;
        const auto d = flt::htm::decode_body(1 << 20, r, flt::htm::decode_mode::partial);
        ASSERT_TRUE(d.bytes) << coding;
        EXPECT_FALSE(d.bytes->empty()) << coding;
        EXPECT_EQ(*d.bytes, page.substr(0, d.bytes->size())) << coding;
    }
}

// Canned classifier answers, to pin the thresholds exactly.
class canned final : public text_classifier::iclassifier {
public:
    explicit canned(text_classifier::results r) : results_(std::move(r)) {}
    text_classifier::results classify(const std::string&) const override { return results_; }

private:
    text_classifier::results results_;
};

std::shared_ptr<text_classifier::iclassifier> answering(text_classifier::results r) {
    return std::make_shared<canned>(std::move(r));
}

TEST(DynamicCheck, ThresholdsAndDetail) {
    flt::dyn::rule rule;
    rule.probability = 0.4;
    const struct {
        text_classifier::results answer;
        std::uint64_t categories;
        std::string detail;
    } cases[] = {
        {{{"advertising", {"x", 0.4567}}}, 4, "advertising:45:x"},
        {{{"advertising", {"x", 0.4}}}, 4, "advertising:40:x"},
        {{{"advertising", {"x", 0.3999}}}, 0, ""},
        {{{"advertising", {"", 0.9}}}, 0, ""},
        {{{"no_such_category", {"x", 0.9}}}, 0, ""},
        {{{"advertising", {"ads here", 1.0}}, {"adult_themes_sexuality", {"s", 0.5}}}, 6,
         "adult_themes_sexuality:50:s;advertising:100:ads here"},
        {{{"advertising", {"x", 0.99999}}, {"unknown", {"y", 0.9}}}, 4, "advertising:99:x"},
        {{}, 0, ""},
    };
    for (const auto& c : cases) {
        const auto r = flt::dyn::check(rule, answering(c.answer), "some text");
        EXPECT_EQ(r.categories, c.categories) << c.detail;
        EXPECT_EQ(r.detail, c.detail);
    }
}

TEST(DynamicCheck, NoClassifierOrNoTextIsEmpty) {
    const flt::dyn::rule rule;
    const auto c = answering({{"advertising", {"x", 1.0}}});
    EXPECT_EQ(flt::dyn::check(rule, nullptr, "text").categories, 0u);
    const auto r = flt::dyn::check(rule, c, "");
    EXPECT_EQ(r.categories, 0u);
    EXPECT_EQ(r.detail, "");
}

TEST(DynamicCheck, BlockingVerdictCarriesTheWholeMask) {
    const struct {
        std::uint64_t found;
        std::uint64_t blocked;
        std::string param1;  // "" when nothing blocks
    } cases[] = {
        {4 | 16, 16, "dynamic_20"},
        {4 | 16, 2 | 8, ""},
        {0, ~0ull, ""},
        {(1ull << 63) | 4, 4, "dynamic_-9223372036854775804"},
    };
    for (const auto& c : cases) {
        const auto v = flt::dyn::blocking_verdict(17, {c.found, "d"}, c.blocked);
        if (c.param1.empty()) {
            EXPECT_EQ(v, flt::empty_verdict()) << c.found;
            continue;
        }
        EXPECT_EQ(v, flt::block_verdict(17, c.param1, "d"));
    }
}

TEST(DynamicCheck, TrustAndClassifyType) {
    flt::trust t;
    t.enabled = true;
    t.trusted = 4 | 16;
    EXPECT_TRUE(flt::is_trusted(t, 4));
    EXPECT_TRUE(flt::is_trusted(t, 4 | 16));
    EXPECT_FALSE(flt::is_trusted(t, 4 | 256));
    EXPECT_FALSE(flt::is_trusted(t, 0));  // an uncategorized request is never trusted
    t.enabled = false;
    EXPECT_FALSE(flt::is_trusted(t, 4));

    const struct {
        std::int32_t type;
        bool trusted;
        std::int64_t categories;
        bool applies;
    } cases[] = {
        {0, false, 0, true},  {0, false, 4, false}, {0, true, 4, false},
        {1, false, 0, true},  {1, false, 4, true},  {1, true, 4, false},
        {2, true, 4, true},   {2, false, 0, true},
    };
    for (const auto& c : cases) {
        flt::dyn::rule r;
        r.enabled = true;
        r.classify_type = c.type;
        EXPECT_EQ(flt::dyn::applies(r, c.trusted, c.categories), c.applies) << c.type << " " << c.trusted << " " << c.categories;
        r.enabled = false;
        EXPECT_FALSE(flt::dyn::applies(r, c.trusted, c.categories));
    }
}

}  // namespace
