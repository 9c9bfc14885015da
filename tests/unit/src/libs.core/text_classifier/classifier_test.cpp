#include "libs.core/text_classifier/classifier.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <tuple>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include "bench/support/page_text.hpp"
#include "tests/unit/src/libs.core/text_classifier/scrambler.hpp"
#include "tests/unit/support/error_of.hpp"

using namespace text_classifier;
using ostrany::test::error_of;

namespace {

const std::string source_dir = OSTRANY_SOURCE_DIR;

struct temp_dir {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("classifier_" + std::to_string(::getpid()) + "_" + std::to_string(rand()));
    temp_dir() { std::filesystem::create_directories(path); }
    ~temp_dir() { std::filesystem::remove_all(path); }
    std::string write(const std::string& name, const std::string& text) const {
        std::ofstream(path / name, std::ios::binary) << text;
        return (path / name).string();
    }
    // The definition file in its shipped, scrambled form, made by the test scrambler.
    std::string scrambled(const std::string& name, const std::string& readable) const {
        const std::string out = (path / (name + ".dat")).string();
        definition_scrambler::write(out, readable);
        return out;
    }
};

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::shared_ptr<iclassifier> build(const std::map<std::string, std::string>& categories, int proximity = 4,
                                   int delimiters = 0) {
    temp_dir d;
    std::map<std::string, std::shared_ptr<iloader>> loaders;
    for (const auto& [name, text] : categories) loaders[name] = loader_factory({d.scrambled(name, text)}, true);
    return classifier_factory(loaders, proximity, delimiters);
}

// Bytes as code points U+0000 to U+00FF, so any byte string survives JSON.
std::string to_json_text(const std::string& bytes) {
    std::string out;
    for (const unsigned char c : bytes) {
        if (c < 0x80) out.push_back(static_cast<char>(c));
        else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::string from_json_text(std::string_view utf8) {
    std::string out;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) out.push_back(static_cast<char>(c));
        else out.push_back(static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F)));
    }
    return out;
}

}  // namespace

TEST(ClassifierDefinitions, RowParsingTable) {
    struct row_case {
        std::string line;
        bool ok;
        std::vector<std::string> words;
        std::int32_t scale, weight, kind;
    };
    const std::vector<row_case> rows = {
        {"free,video,0.5,1.25,S # comment", true, {"free", "video"}, 5000, 12500, 1},
        {"<free,video>,0.5,1.25,S", true, {"free", "video"}, 5000, 12500, 1},
        {"free,0.5,1.25,s", true, {"free"}, 5000, 12500, 1},
        {"free,0.5,1.25,X", false, {}, 0, 0, 0},
        {"free,0.5,S", false, {}, 0, 0, 0},
        {"free,0.5,abc,S", false, {}, 0, 0, 0},
        {"free,0.5,0.00005,SS", true, {"free"}, 5000, 0, 0},
        {"free,0.5,-1.5,N", true, {"free"}, 5000, -15000, 3},
        {",free,,video,0.5,1.25,w,", true, {"free", "video"}, 5000, 12500, 2},
        {"  big car , 2.5x, 1e1 , W \r", true, {"big car "}, 25000, 100000, 2},
        {"free,0.5,1e30,S", true, {"free"}, 5000, INT32_MAX, 1},
        {"free,0.5,nan,S", false, {}, 0, 0, 0},
        {"# only a comment", false, {}, 0, 0, 0},
        {"", false, {}, 0, 0, 0},
    };
    for (const auto& r : rows) {
        row out;
        ASSERT_EQ(parse_row(r.line, out), r.ok) << r.line;
        if (!r.ok) continue;
        EXPECT_EQ(out.words, r.words) << r.line;
        EXPECT_EQ(out.scale, r.scale) << r.line;
        EXPECT_EQ(out.weight, r.weight) << r.line;
        EXPECT_EQ(out.kind, r.kind) << r.line;
    }
}

TEST(ClassifierDefinitions, LoaderReadsFilesInOrder) {
    temp_dir d;
    const std::string a = d.scrambled("a", "");
    const std::string b = d.scrambled("b", "one,1,1,S\r\n\nbad line\ntwo,three,2,2,W");  // no final line feed
    const std::string c = d.write("c.txt", "four,0.5,0.5,N\n");
    auto l = loader_factory({b, a}, true);
    row r;
    ASSERT_TRUE(l->next_row(r));
    EXPECT_EQ(r.words, std::vector<std::string>{"one"});
    ASSERT_TRUE(l->next_row(r));
    EXPECT_EQ(r.words, (std::vector<std::string>{"two", "three"}));
    EXPECT_FALSE(l->next_row(r));
    auto plain = loader_factory({c}, false);
    ASSERT_TRUE(plain->next_row(r));
    EXPECT_EQ(r.kind, 3);
    // A scrambled file read without descrambling yields no rows.
    EXPECT_FALSE(loader_factory({b}, false)->next_row(r));

    const std::string missing = (d.path / "none.dat").string();
    EXPECT_EQ(error_of([&] { loader_factory({missing}, true); }),
              "text_classifier::stream_opener - cannot read input file: " + missing);
    EXPECT_EQ(error_of([&] { loader_factory({d.path.string()}, true); }),
              "text_classifier::stream_opener - cannot read input file: " + d.path.string());
}

TEST(TextClassifier, RowOccurrences) {
    const std::string defs = "__BIAS,0,1,N\n<free,video>,1,1,S\nfree,1,1,N\n";
    struct row_case {
        std::string text;
        int proximity;
        std::string explanation;
    };
    const std::vector<row_case> rows = {
        {"free hot video ", 4, "+free,video,+free,"},
        {"video free ", 4, "+free,"},
        {"free a b c d video ", 4, "+free,"},
        {"free a b c video ", 4, "+free,video,+free,"},
        {"free a b c d video ", 5, "+free,video,+free,"},
        {"free free video ", 4, "+free,video,+free,"},
        {"", 4, ""},
        {"nothing here", 4, ""},
    };
    for (const auto& r : rows) {
        const auto res = build({{"c", defs}}, r.proximity)->classify(r.text);
        EXPECT_EQ(res.at("c").explanation, r.explanation) << r.text;
    }
    using positions = std::vector<std::int32_t>;
    const positions free_at{0, 1}, video_at{2}, none{};
    EXPECT_EQ(classifier::occurrences({free_at, video_at}, 4), 1);
    EXPECT_EQ(classifier::occurrences({free_at}, 4), 2);
    EXPECT_EQ(classifier::occurrences({free_at, none}, 4), 0);
    const positions a{0, 3, 6}, b{1, 4, 7};
    EXPECT_EQ(classifier::occurrences({a, b}, 1), 3);
}

// Long texts are walked in two halves at once: words and rows that straddle the middle, and the
// word count, come out as in a short text (blanks add no words).
TEST(TextClassifier, LongTextsAgreeAcrossTheMiddle) {
    const std::string defs = "__BIAS,0,-1,N\nPERCENTAGE_STRONG_WORDS,0,1,N\n<free,video>,1,2,S\nfree,1,2,N\n|hot|,1,1,W\n";
    for (const int delimiters : {0, 1}) {
        const auto c = build({{"c", defs}}, 4, delimiters);
        const std::string core = " free hot video ";
        const auto expected = c->classify(core).at("c");
        ASSERT_FALSE(expected.explanation.empty());
        const std::size_t size = 20000;
        for (int shift = -20; shift <= 20; ++shift) {
            const std::size_t at = static_cast<std::size_t>(static_cast<long>(size / 2) + shift) - core.size() / 2;
            std::string text(size, ' ');
            text.replace(at, core.size(), core);
            const auto got = c->classify(text).at("c");
            EXPECT_EQ(got.explanation, expected.explanation) << delimiters << " " << shift;
            EXPECT_DOUBLE_EQ(got.probability, expected.probability) << delimiters << " " << shift;
        }
    }
}

TEST(TextClassifier, WordCountAndFractions) {
    // One strong row: ps = strong / words. "free" alone has word count 0, so no fraction and no bump;
    // with a blank after it the count is 1, ps = 1, below the 15.0 bump.
    const std::string defs = "__BIAS,0,-1,N\nPERCENTAGE_STRONG_WORDS,0,1,N\nfree,1,2,S\n";
    const auto c = build({{"c", defs}});
    const double p0 = c->classify("free").at("c").probability;
    const double p1 = c->classify("free ").at("c").probability;
    EXPECT_NEAR(p0, 1 / (1 + std::exp(-(-1 + 2.0))), 1e-12);
    EXPECT_NEAR(p1, 1 / (1 + std::exp(-(-1 + 2.0 + 1.0))), 1e-12);
}

TEST(TextClassifier, CheckDelimiters) {
    const std::string defs = "__BIAS,0,1,N\nfree,1,1,S\n|video|,1,1,S\n";
    const auto on = build({{"c", defs}}, 4, 1);
    EXPECT_EQ(on->classify("Free ").at("c").explanation, "");
    EXPECT_EQ(on->classify("a free ").at("c").explanation, "+free,");
    EXPECT_EQ(on->classify("a video b").at("c").explanation, "+|video|,");
    EXPECT_EQ(on->classify("a Video b").at("c").explanation, "");
    EXPECT_EQ(on->classify("video b").at("c").explanation, "");
    EXPECT_EQ(on->classify("a video").at("c").explanation, "");
    const auto off = build({{"c", defs}}, 4, 0);
    EXPECT_EQ(off->classify("a video b").at("c").explanation, "");  // no "|" in the text
}

TEST(TextClassifier, BumpsAndModel) {
    const std::string defs = "__BIAS,0,-5,N\nsex,1,0.1,S\nporn,1,0.1,S\nnude,1,0.1,W\nnews,1,0,N\nmeta,1,-1,SS\n";
    const auto c = build({{"c", defs}});
    auto times = [](const std::string& w, int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += w + " ";
        return s;
    };
    // 11 words, 11 strong and weak occurrences: bump 1 needs two distinct strong rows.
    const std::string eleven = times("sex", 5) + times("porn", 5) + "nude " + times("x", 100);
    EXPECT_EQ(c->classify(eleven).at("c").explanation, "+sex,+porn,+nude,|bumped1");
    EXPECT_EQ(c->classify(eleven).at("c").probability, 1.0);
    const std::string ten = times("sex", 5) + times("porn", 5) + times("x", 100);
    EXPECT_EQ(c->classify(ten).at("c").explanation, "+sex,+porn,");
    EXPECT_LT(c->classify(ten).at("c").probability, 0.5);
    // Only N and SS rows: probability 0, the explanation still lists them; weight 0 is written "-".
    const auto only_n = c->classify("news meta ");
    EXPECT_EQ(only_n.at("c").explanation, "-news,-meta,");
    EXPECT_EQ(only_n.at("c").probability, 0.0);
}

TEST(TextClassifier, ZeroNormGivesZero) {
    const auto c = build({{"c", "__BIAS,0,3,N\nfree,0,1,S\n"}});
    const auto r = c->classify("free ").at("c");
    EXPECT_EQ(r.explanation, "+free,");
    EXPECT_EQ(r.probability, 0.0);
}

TEST(TextClassifier, CollidingWordsStayApart) {
    // "aar" and "ac0" share a djb2 hash; each must count only where it occurs.
    const auto c = build({{"c", "__BIAS,0,1,N\naar,1,1,S\nac0,1,-1,W\n"}});
    EXPECT_EQ(c->classify("aar x ").at("c").explanation, "+aar,");
}

TEST(TextClassifier, ConstructionErrors) {
    EXPECT_EQ(error_of([] { build({{"c", "free,1,1,S\n"}}); }), "Bias should not be zero.");
    EXPECT_EQ(error_of([] { build({{"c", ""}}); }), "Bias should not be zero.");
    EXPECT_EQ(error_of([] { build({{"c", "__BIAS,0,0.00001,N\n"}}); }), "Bias should not be zero.");
    EXPECT_EQ(error_of([] { build({}); }), "We expect the root of the tree for finalization.");
    EXPECT_NO_THROW(build({{"a", "__BIAS,0,1,N\n"}, {"b", "__BIAS,0,-1,N\nx,1,1,S\n"}}));
}

TEST(TextClassifier, SettingsAndShippedInstallation) {
    temp_dir d;
    auto s = read_settings(d.write("dynamic.json", R"({"classifiers": ["b", "a"], "token_proximity": 11, "check_delimiters": true})"));
    EXPECT_EQ(s.classifiers, (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(s.token_proximity, 4);
    EXPECT_TRUE(s.check_delimiters);
    EXPECT_EQ(read_settings(d.write("d2.json", R"({"token_proximity": 7})")).token_proximity, 7);
    EXPECT_NE(error_of([&] { read_settings(d.write("d3.json", R"({"classifiers": "a"})")); }), "");
    d.scrambled("a", "__BIAS,0,1,N\nfree,1,1,S\n");
    d.scrambled("b", "__BIAS,0,1,N\nvideo,1,1,S\n");
    const auto c = build_classifier(s, d.path.string());
    ASSERT_NE(c, nullptr);
    const auto r = c->classify("a free video b");
    EXPECT_EQ(r.at("a").explanation, "+free,");
    EXPECT_EQ(r.at("b").explanation, "+video,");
    const auto shipped = read_settings(source_dir + "/src.res/opt/ostrany/etc/dynamic.json");
    EXPECT_EQ(build_classifier(shipped, source_dir + "/src.res/opt/ostrany/var/spool/categories_dynamic") == nullptr,
              shipped.classifiers.empty());
}

TEST(TextClassifier, EightThreadsClassifyAtOnce) {
    const auto c = build({{"software", read_text(source_dir + "/tests/fixtures/text_classifier/software.txt")}});
    std::string text = bench::page_text(200000);
    if (text.empty()) text = "free software source code library function version license debian ";
    const auto expected = c->classify(text);
    std::vector<std::thread> threads;
    std::vector<int> ok(8, 1);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                const auto r = c->classify(text);
                if (r.at("software").probability != expected.at("software").probability ||
                    r.at("software").explanation != expected.at("software").explanation)
                    ok[static_cast<std::size_t>(t)] = 0;
            }
        });
    for (auto& th : threads) th.join();
    for (int v : ok) EXPECT_EQ(v, 1);
}

// Texts are cut into pieces walked on their own and matched once per distinct piece. The answers
// below are those of the walk over the whole text that came before, for categories and texts that
// cut in every way: pieces that end on a blank or a delimiter, or start with one, bytes inside
// words that are no word bytes, one-byte words, a piece past the table's room, pieces too long to
// keep, rows whose words stand either side of the middle of a piece walked in two lanes.
namespace {

// Categories whose words make the text fall apart in every way: blanks and delimiters that end or
// start words, bytes inside words that are no word bytes, one-byte words, digits, rows of several
// words whose pieces end differently.
const std::map<std::string, std::string> piece_categories = {
    {"plain",
     "__BIAS,0,-0.5,N\nPERCENTAGE_STRONG_WORDS,0,0.5,N\nNUM_WEAK_WORDS,0,0.1,N\n<free,software>,1,1.5,S\n"
     "<source,code>,0.8,1.2,S\ncompiler ,0.5,0.4,W\n<linux, kernel>,0.6,0.7,S\ne-mail,0.3,0.25,W\nx,0.1,0.1,W\n"
     "mp3,0.2,0.3,S\n<video,3d,free>,0.4,0.5,S\nfree,0.3,-0.2,SS\n.,0.1,0.05,W\n<free,.>,0.2,0.1,S\n"},
    {"delimited",
     "__BIAS,0,0.5,N\nDISTINCT_STRONG_WORDS,0,0.2,N\nPERCENTAGE_WEAK_WORDS,0,-0.3,N\n|free|,1,1,S\n|video|,1,1,S\n"
     "<|free|,|video|>,1,2,S\n<hot,|sex|>,0.5,1,W\nporn|,0.3,0.2,W\n|xxx,0.2,0.2,SS\n<free_,software>,0.7,0.3,S\n"
     "|,0.1,0.05,W\n<|,|video|>,0.3,0.4,S\n"},
};

// {token proximity, check delimiters}
const std::vector<std::pair<int, int>> piece_settings = {{1, 0}, {4, 0}, {2, 1}, {10, 1}};

std::vector<std::string> piece_texts() {
    std::vector<std::string> texts = {
        "free software, source code. free  software compiler the linux kernel e-mail x mp3 video 3d free",
        "a free video b free|video ||free||video|| hot sex porn| |xxx free_ software",
        "Free Software COMPILER compiler  compiler, freefree softwaresoftware",
        "free a software free, a, software free a b software free compiler software ",
        "free_software_free_a_software |free_|video| x|x|x xx3dx e--mail e-mail- mp3mp3",
        "free. . free.. |video| | |video| free .free",
        "compiler", " compiler", "compiler ", "x", "|", "||", "|free|", "free", "",
    };
    // Words, pieces of words and every kind of byte between them.
    const std::vector<std::string> tokens = {
        "free", "software", "source", "code", "compiler", "linux", "kernel", "e-mail", "x", "mp3", "video", "3d",
        "hot", "sex", "porn", "xxx", "the", "a", "of", "fre", "soft", "ware", "e", "mail", "Free", "VIDEO",
        "free_", "_", "-", "|", " ", " ", " ", ", ", ". ", "  ", "|", "||", "0", "42", "\t", "\xe9t\xe9", "__BIAS"};
    std::mt19937 rng(92);
    for (const std::size_t count : {50, 400, 3000, 20000}) {
        std::string t;
        for (std::size_t i = 0; i < count; ++i) {
            t += tokens[rng() % tokens.size()];
            if (rng() % 3 != 0) t += ' ';
        }
        texts.push_back(t);
    }
    // One piece longer than a text walked in two lanes: bytes inside words hold it together.
    const char* inside[] = {"free_", "software_", "source_code_", "word_", "a_", "video_", "x_"};
    std::string long_piece;
    while (long_piece.size() < 12000) long_piece += inside[rng() % 7];
    texts.push_back(long_piece + " free software ." + long_piece);
    // A row whose words stand either side of the middle of a piece walked in two lanes.
    std::string side;
    while (side.size() < 6000) side += rng() % 2 ? "word_" : "a_";
    texts.push_back(side + "free_software_" + side + " ");
    // More distinct pieces than the walk keeps, the rows' words among them.
    // Letters inside the categories' words, so no word is cut into smaller pieces.
    const std::string inner = "oftwarucdmpilenx";
    std::string many;
    for (int i = 0; i < 90000; ++i) {
        for (int v = i, k = 0; k < 5; ++k, v /= 16) many += inner[static_cast<std::size_t>(v % 16)];
        many += i % 97 == 0 ? " free software " : i % 89 == 0 ? " source, code " : " ";
    }
    texts.push_back(many);
    return texts;
}

struct piece_answer {
    std::size_t setting, text;
    std::string category, explanation;
    double probability;
};

}  // namespace

TEST(TextClassifier, PiecesAnswerAsTheWholeTextWalk) {
    const std::vector<piece_answer> answers = {
        {0, 0, "delimited", "", 0x0p+0},
        {0, 0, "plain", "+free,software,+source,code,+compiler_,+linux,_kernel,+e-mail,+x,+mp3,+video,3d,free,-free,+.,|bumped1", 0x1p+0},
        {0, 1, "delimited", "+|free|,+|video|,+|free|,|video|,+porn|,+|xxx,+|,+|,|video|,|bumped1", 0x1p+0},
        {0, 1, "plain", "+free,software,+x,-free,", 0x1.5b256fb202907p-1},
        {0, 2, "delimited", "", 0x0p+0},
        {0, 2, "plain", "+free,software,+compiler_,-free,", 0x1.8c99080b972dp-1},
        {0, 3, "delimited", "", 0x0p+0},
        {0, 3, "plain", "+compiler_,-free,", 0x1.9365b47ba8cb5p-2},
        {0, 4, "delimited", "+|video|,+free_,software,+|,+|,|video|,", 0x1.c30e74ba79e2fp-1},
        {0, 4, "plain", "+free,software,+e-mail,+x,+mp3,-free,", 0x1.936a961d399a5p-1},
        {0, 5, "delimited", "+|video|,+|,+|,|video|,", 0x1.adda100a7d8c6p-1},
        {0, 5, "plain", "-free,+.,+free,.,", 0x1.1877dd94cd1f4p-1},
        {0, 6, "delimited", "", 0x0p+0},
        {0, 6, "plain", "", 0x0p+0},
        {0, 7, "delimited", "", 0x0p+0},
        {0, 7, "plain", "", 0x0p+0},
        {0, 8, "delimited", "", 0x0p+0},
        {0, 8, "plain", "+compiler_,", 0x1p-1},
        {0, 9, "delimited", "", 0x0p+0},
        {0, 9, "plain", "+x,", 0x1.b3c5574372aebp-2},
        {0, 10, "delimited", "+|,", 0x1.44ad6b913df67p-1},
        {0, 10, "plain", "", 0x0p+0},
        {0, 11, "delimited", "+|,", 0x1.44ad6b913df67p-1},
        {0, 11, "plain", "", 0x0p+0},
        {0, 12, "delimited", "+|free|,+|,", 0x1.7f356d5986af5p-1},
        {0, 12, "plain", "-free,", 0x0p+0},
        {0, 13, "delimited", "", 0x0p+0},
        {0, 13, "plain", "-free,", 0x0p+0},
        {0, 14, "delimited", "", 0x0p+0},
        {0, 14, "plain", "", 0x0p+0},
        {0, 15, "delimited", "+|,", 0x1.39b46e52f003p-1},
        {0, 15, "plain", "+e-mail,+x,+mp3,-free,+.,+free,.,|bumped1", 0x1p+0},
        {0, 16, "delimited", "+__BIAS,+free_,software,+|,", 0x1.5a9858dd0673bp-1},
        {0, 16, "plain", "-__BIAS,+free,software,+compiler_,+e-mail,+x,+mp3,-free,+.,|bumped1", 0x1p+0},
        {0, 17, "delimited", "+__BIAS,+porn|,+|xxx,+|,", 0x1.3f49c4ade0dbdp-1},
        {0, 17, "plain", "-__BIAS,+free,software,+source,code,+compiler_,+linux,_kernel,+e-mail,+x,+mp3,+video,3d,free,-free,+.,+free,.,|bumped1", 0x1p+0},
        {0, 18, "delimited", "+__BIAS,+porn|,+|xxx,+free_,software,+|,", 0x1.598b3f1c9fc0ap-1},
        {0, 18, "plain", "-__BIAS,+free,software,+source,code,+compiler_,+linux,_kernel,+e-mail,+x,+mp3,+video,3d,free,-free,+.,+free,.,|bumped1", 0x1p+0},
        {0, 19, "delimited", "+free_,software,", 0x1.764d4f5d5a2bdp-1},
        {0, 19, "plain", "+free,software,+source,code,+x,-free,+.,|bumped1", 0x1p+0},
        {0, 20, "delimited", "", 0x0p+0},
        {0, 20, "plain", "+free,software,-free,", 0x1.69d4b46ff3bfdp-1},
        {0, 21, "delimited", "", 0x0p+0},
        {0, 21, "plain", "+free,software,+source,code,+x,-free,|bumped1", 0x1p+0},
        {1, 0, "delimited", "", 0x0p+0},
        {1, 0, "plain", "+free,software,+source,code,+compiler_,+linux,_kernel,+e-mail,+x,+mp3,+video,3d,free,-free,+.,+free,.,|bumped1", 0x1p+0},
        {1, 1, "delimited", "+|free|,+|video|,+|free|,|video|,+porn|,+|xxx,+|,+|,|video|,|bumped1", 0x1p+0},
        {1, 1, "plain", "+free,software,+x,-free,", 0x1.5b256fb202907p-1},
        {1, 2, "delimited", "", 0x0p+0},
        {1, 2, "plain", "+free,software,+compiler_,-free,", 0x1.8c99080b972dp-1},
        {1, 3, "delimited", "", 0x0p+0},
        {1, 3, "plain", "+free,software,+compiler_,-free,", 0x1.86cff391fcb1fp-1},
        {1, 4, "delimited", "+|video|,+free_,software,+|,+|,|video|,", 0x1.c30e74ba79e2fp-1},
        {1, 4, "plain", "+free,software,+e-mail,+x,+mp3,-free,|bumped1", 0x1p+0},
        {1, 5, "delimited", "+|video|,+|,+|,|video|,", 0x1.adda100a7d8c6p-1},
        {1, 5, "plain", "-free,+.,+free,.,", 0x1.1877dd94cd1f4p-1},
        {1, 6, "delimited", "", 0x0p+0},
        {1, 6, "plain", "", 0x0p+0},
        {1, 7, "delimited", "", 0x0p+0},
        {1, 7, "plain", "", 0x0p+0},
        {1, 8, "delimited", "", 0x0p+0},
        {1, 8, "plain", "+compiler_,", 0x1p-1},
        {1, 9, "delimited", "", 0x0p+0},
        {1, 9, "plain", "+x,", 0x1.b3c5574372aebp-2},
        {1, 10, "delimited", "+|,", 0x1.44ad6b913df67p-1},
        {1, 10, "plain", "", 0x0p+0},
        {1, 11, "delimited", "+|,", 0x1.44ad6b913df67p-1},
        {1, 11, "plain", "", 0x0p+0},
        {1, 12, "delimited", "+|free|,+|,", 0x1.7f356d5986af5p-1},
        {1, 12, "plain", "-free,", 0x0p+0},
        {1, 13, "delimited", "", 0x0p+0},
        {1, 13, "plain", "-free,", 0x0p+0},
        {1, 14, "delimited", "", 0x0p+0},
        {1, 14, "plain", "", 0x0p+0},
        {1, 15, "delimited", "+|,", 0x1.39b46e52f003p-1},
        {1, 15, "plain", "+e-mail,+x,+mp3,-free,+.,+free,.,|bumped1", 0x1p+0},
        {1, 16, "delimited", "+__BIAS,+free_,software,+|,", 0x1.6373236fcb1f2p-1},
        {1, 16, "plain", "-__BIAS,+free,software,+source,code,+compiler_,+linux,_kernel,+e-mail,+x,+mp3,-free,+.,+free,.,|bumped1", 0x1p+0},
        {1, 17, "delimited", "+__BIAS,+porn|,+|xxx,+free_,software,+|,", 0x1.5ac42d46c225ep-1},
        {1, 17, "plain", "-__BIAS,+free,software,+source,code,+compiler_,+linux,_kernel,+e-mail,+x,+mp3,+video,3d,free,-free,+.,+free,.,|bumped1", 0x1p+0},
        {1, 18, "delimited", "+__BIAS,+hot,|sex|,+porn|,+|xxx,+free_,software,+|,", 0x1.5f01522e43a56p-1},
        {1, 18, "plain", "-__BIAS,+free,software,+source,code,+compiler_,+linux,_kernel,+e-mail,+x,+mp3,+video,3d,free,-free,+.,+free,.,|bumped1", 0x1p+0},
        {1, 19, "delimited", "+free_,software,", 0x1.764d4f5d5a2bdp-1},
        {1, 19, "plain", "+free,software,+source,code,+x,-free,+.,+free,.,|bumped1", 0x1p+0},
        {1, 20, "delimited", "", 0x0p+0},
        {1, 20, "plain", "+free,software,-free,", 0x1.69d4b46ff3bfdp-1},
        {1, 21, "delimited", "", 0x0p+0},
        {1, 21, "plain", "+free,software,+source,code,+x,-free,|bumped1", 0x1p+0},
        {2, 0, "delimited", "+|free|,+|video|,+|,+|,|video|,|bumped1", 0x1p+0},
        {2, 0, "plain", "+free,software,+source,code,+x,+mp3,+video,3d,free,-free,", 0x1.a6f79e05d1533p-1},
        {2, 1, "delimited", "+|free|,+|video|,+|free|,|video|,+hot,|sex|,+porn|,+|xxx,+|,+|,|video|,|bumped1", 0x1p+0},
        {2, 1, "plain", "+free,software,+x,-free,", 0x1.5b256fb202907p-1},
        {2, 2, "delimited", "+|,", 0x1.7b68c7e5808e1p-2},
        {2, 2, "plain", "+free,software,-free,", 0x1.7e2258700be73p-1},
        {2, 3, "delimited", "+|free|,+|,", 0x1.8fcbbca09b457p-1},
        {2, 3, "plain", "+free,software,-free,", 0x1.6f8a072963056p-1},
        {2, 4, "delimited", "+|free|,+|video|,+|free|,|video|,+|,+|,|video|,|bumped1", 0x1p+0},
        {2, 4, "plain", "+free,software,+x,+mp3,-free,", 0x1.a5133b18fd32ap-1},
        {2, 5, "delimited", "+|free|,+|video|,+|free|,|video|,+|,+|,|video|,|bumped1", 0x1p+0},
        {2, 5, "plain", "-free,", 0x0p+0},
        {2, 6, "delimited", "", 0x0p+0},
        {2, 6, "plain", "", 0x0p+0},
        {2, 7, "delimited", "+|,", 0x1.44ad6b913df67p-1},
        {2, 7, "plain", "", 0x0p+0},
        {2, 8, "delimited", "+|,", 0x1.1fd5992bc4b83p-1},
        {2, 8, "plain", "", 0x0p+0},
        {2, 9, "delimited", "", 0x0p+0},
        {2, 9, "plain", "+x,", 0x1.b3c5574372aebp-2},
        {2, 10, "delimited", "+|,", 0x1.44ad6b913df67p-1},
        {2, 10, "plain", "", 0x0p+0},
        {2, 11, "delimited", "+|,", 0x1.44ad6b913df67p-1},
        {2, 11, "plain", "", 0x0p+0},
        {2, 12, "delimited", "+|free|,+|,", 0x1.7f356d5986af5p-1},
        {2, 12, "plain", "-free,", 0x0p+0},
        {2, 13, "delimited", "", 0x0p+0},
        {2, 13, "plain", "-free,", 0x0p+0},
        {2, 14, "delimited", "", 0x0p+0},
        {2, 14, "plain", "", 0x0p+0},
        {2, 15, "delimited", "+|free|,+porn|,+|xxx,+|,", 0x1.14bc1a554f106p-1},
        {2, 15, "plain", "+x,+mp3,-free,", 0x1.307b8f6034814p-1},
        {2, 16, "delimited", "+|free|,+|video|,+porn|,+|xxx,+|,+|,|video|,|bumped1", 0x1p+0},
        {2, 16, "plain", "+free,software,+x,+mp3,-free,|bumped1", 0x1p+0},
        {2, 17, "delimited", "+|free|,+|video|,+|free|,|video|,+porn|,+|xxx,+|,+|,|video|,|bumped1", 0x1p+0},
        {2, 17, "plain", "+free,software,+source,code,+x,+mp3,+video,3d,free,-free,|bumped1", 0x1p+0},
        {2, 18, "delimited", "+|free|,+|video|,+|free|,|video|,+hot,|sex|,+porn|,+|xxx,+|,+|,|video|,|bumped1", 0x1p+0},
        {2, 18, "plain", "+free,software,+source,code,+x,+mp3,+video,3d,free,-free,|bumped1", 0x1p+0},
        {2, 19, "delimited", "+|free|,+|video|,+|free|,|video|,+|,+|,|video|,|bumped1", 0x1p+0},
        {2, 19, "plain", "+free,software,+source,code,+x,-free,|bumped1", 0x1p+0},
        {2, 20, "delimited", "+|free|,+|,", 0x1.38fd43db21ed3p-1},
        {2, 20, "plain", "+free,software,-free,", 0x1.69d4b46ff3bfdp-1},
        {2, 21, "delimited", "+|free|,+|xxx,+|,", 0x1.43f74ab996f1ap-1},
        {2, 21, "plain", "+free,software,+source,code,+x,-free,|bumped1", 0x1p+0},
        {3, 0, "delimited", "+|free|,+|video|,+|free|,|video|,+|,+|,|video|,|bumped1", 0x1p+0},
        {3, 0, "plain", "+free,software,+source,code,+x,+mp3,+video,3d,free,-free,", 0x1.a6f79e05d1533p-1},
        {3, 1, "delimited", "+|free|,+|video|,+|free|,|video|,+hot,|sex|,+porn|,+|xxx,+|,+|,|video|,|bumped1", 0x1p+0},
        {3, 1, "plain", "+free,software,+x,-free,", 0x1.5b256fb202907p-1},
        {3, 2, "delimited", "+|,", 0x1.7b68c7e5808e1p-2},
        {3, 2, "plain", "+free,software,-free,", 0x1.7e2258700be73p-1},
        {3, 3, "delimited", "+|free|,+|,", 0x1.8fcbbca09b457p-1},
        {3, 3, "plain", "+free,software,-free,", 0x1.799c29b3224cep-1},
        {3, 4, "delimited", "+|free|,+|video|,+|free|,|video|,+|,+|,|video|,|bumped1", 0x1p+0},
        {3, 4, "plain", "+free,software,+x,+mp3,-free,", 0x1.a5133b18fd32ap-1},
        {3, 5, "delimited", "+|free|,+|video|,+|free|,|video|,+|,+|,|video|,|bumped1", 0x1p+0},
        {3, 5, "plain", "-free,", 0x0p+0},
        {3, 6, "delimited", "", 0x0p+0},
        {3, 6, "plain", "", 0x0p+0},
        {3, 7, "delimited", "+|,", 0x1.44ad6b913df67p-1},
        {3, 7, "plain", "", 0x0p+0},
        {3, 8, "delimited", "+|,", 0x1.1fd5992bc4b83p-1},
        {3, 8, "plain", "", 0x0p+0},
        {3, 9, "delimited", "", 0x0p+0},
        {3, 9, "plain", "+x,", 0x1.b3c5574372aebp-2},
        {3, 10, "delimited", "+|,", 0x1.44ad6b913df67p-1},
        {3, 10, "plain", "", 0x0p+0},
        {3, 11, "delimited", "+|,", 0x1.44ad6b913df67p-1},
        {3, 11, "plain", "", 0x0p+0},
        {3, 12, "delimited", "+|free|,+|,", 0x1.7f356d5986af5p-1},
        {3, 12, "plain", "-free,", 0x0p+0},
        {3, 13, "delimited", "", 0x0p+0},
        {3, 13, "plain", "-free,", 0x0p+0},
        {3, 14, "delimited", "", 0x0p+0},
        {3, 14, "plain", "", 0x0p+0},
        {3, 15, "delimited", "+|free|,+porn|,+|xxx,+|,", 0x1.14bc1a554f106p-1},
        {3, 15, "plain", "+x,+mp3,-free,", 0x1.307b8f6034814p-1},
        {3, 16, "delimited", "+|free|,+|video|,+|free|,|video|,+hot,|sex|,+porn|,+|xxx,+|,+|,|video|,|bumped1", 0x1p+0},
        {3, 16, "plain", "+free,software,+source,code,+x,+mp3,+video,3d,free,-free,|bumped1", 0x1p+0},
        {3, 17, "delimited", "+|free|,+|video|,+|free|,|video|,+hot,|sex|,+porn|,+|xxx,+|,+|,|video|,|bumped1", 0x1p+0},
        {3, 17, "plain", "+free,software,+source,code,+x,+mp3,+video,3d,free,-free,|bumped1", 0x1p+0},
        {3, 18, "delimited", "+|free|,+|video|,+|free|,|video|,+hot,|sex|,+porn|,+|xxx,+|,+|,|video|,|bumped1", 0x1p+0},
        {3, 18, "plain", "+free,software,+source,code,+x,+mp3,+video,3d,free,-free,|bumped1", 0x1p+0},
        {3, 19, "delimited", "+|free|,+|video|,+|free|,|video|,+|,+|,|video|,|bumped1", 0x1p+0},
        {3, 19, "plain", "+free,software,+source,code,+x,-free,|bumped1", 0x1p+0},
        {3, 20, "delimited", "+|free|,+|,", 0x1.38fd43db21ed3p-1},
        {3, 20, "plain", "+free,software,-free,", 0x1.69d4b46ff3bfdp-1},
        {3, 21, "delimited", "+|free|,+|xxx,+|,", 0x1.43f74ab996f1ap-1},
        {3, 21, "plain", "+free,software,+source,code,+x,-free,|bumped1", 0x1p+0},
    };
    const auto texts = piece_texts();
    std::size_t next = 0;
    for (std::size_t s = 0; s < piece_settings.size(); ++s) {
        const auto c = build(piece_categories, piece_settings[s].first, piece_settings[s].second);
        for (std::size_t i = 0; i < texts.size(); ++i)
            for (const auto& [name, result] : c->classify(texts[i])) {
                ASSERT_LT(next, answers.size());
                const piece_answer& a = answers[next++];
                ASSERT_EQ(std::tie(a.setting, a.text, a.category), std::tie(s, i, name));
                EXPECT_EQ(result.explanation, a.explanation) << "setting " << s << " text " << i << " " << name;
                EXPECT_EQ(result.probability, a.probability) << "setting " << s << " text " << i << " " << name;
            }
    }
    EXPECT_EQ(next, answers.size());
}

// The independent reference model (tests/tools/classifier_reference.py) over the fixture categories,
// generated categories of page words and real page texts.
TEST(TextClassifier, AgreesWithReferenceModel) {
    std::map<std::string, std::string> categories = {
        {"software", read_text(source_dir + "/tests/fixtures/text_classifier/software.txt")},
        {"documents", read_text(source_dir + "/tests/fixtures/text_classifier/documents.txt")},
    };
    const std::string page = bench::page_text(3 << 20);
    std::vector<std::string> texts = {"", "free software ", "the program source code free software debian",
                                      "Free Software", "table of contents manual page html link http index "};
    std::mt19937 rng(7);
    if (!page.empty()) {
        const auto words = bench::words_of(page, 3000, 2);
        const char* kinds[] = {"S", "W", "SS", "N"};
        for (int k = 0; k < 4; ++k) {
            std::string defs = "__BIAS,0," + std::to_string(static_cast<int>(rng() % 400) - 200) + "e-2,N\n";
            for (const char* f : {"DISTINCT_STRONG_WORDS", "NUM_STRONG_WORDS", "NUM_WEAK_WORDS",
                                  "PERCENTAGE_STRONG_WORDS", "PERCENTAGE_WEAK_WORDS"})
                defs += std::string(f) + ",0," + std::to_string(static_cast<int>(rng() % 200) - 100) + "e-3,N\n";
            for (int i = 0; i < 120; ++i) {
                const std::size_t len = 1 + rng() % 3;
                std::string line = "<";
                for (std::size_t w = 0; w < len; ++w) line += (w ? "," : "") + words[rng() % words.size()];
                line += ">," + std::to_string(rng() % 1000) + "e-3," + std::to_string(static_cast<int>(rng() % 2000) - 1000) +
                        "e-3," + kinds[rng() % 4] + "\n";
                defs += line;
            }
            categories["generated" + std::to_string(k)] = defs;
        }
        for (const std::size_t len : {100, 1000, 5000, 20000, 100000, 400000}) {
            const std::size_t start = rng() % (page.size() - len);
            texts.push_back(page.substr(start, len));
        }
    } else {
        std::printf("no HTML pages under /usr/share/doc: only the fixture texts are compared\n");
    }
    for (const auto& [proximity, delimiters] : std::vector<std::pair<int, int>>{{4, 0}, {1, 1}, {10, 0}}) {
        const auto c = build(categories, proximity, delimiters);
        boost::json::object request;
        boost::json::object cats;
        for (const auto& [name, text] : categories) cats[name] = to_json_text(text);
        request["categories"] = cats;
        request["token_proximity"] = proximity;
        request["check_delimiters"] = delimiters != 0;
        boost::json::array ts;
        for (const auto& t : texts) ts.emplace_back(to_json_text(t));
        request["texts"] = ts;
        temp_dir d;
        const std::string req = d.write("request.json", boost::json::serialize(request));
        const std::string ans = (d.path / "answer.json").string();
        ASSERT_EQ(std::system(("python3 " + source_dir + "/tests/tools/classifier_reference.py '" + req + "' '" + ans + "'").c_str()), 0);
        const boost::json::array answers = boost::json::parse(read_text(ans)).as_array();
        ASSERT_EQ(answers.size(), texts.size());
        int nonzero = 0;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const auto ours = c->classify(texts[i]);
            const auto& theirs = answers[i].as_object();
            ASSERT_EQ(ours.size(), theirs.size());
            for (const auto& [name, result] : ours) {
                const auto& pair = theirs.at(name).as_array();
                const double p = pair[0].to_number<double>();
                EXPECT_NEAR(result.probability, p, 1e-12) << name << " text " << i << " proximity " << proximity;
                EXPECT_EQ(result.explanation, from_json_text(pair[1].as_string())) << name << " text " << i;
                if (result.probability > 0) ++nonzero;
            }
        }
        EXPECT_GT(nonzero, 0);
    }
}
