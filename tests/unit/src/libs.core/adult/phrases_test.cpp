#include "libs.core/adult/phrases.hpp"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/unit/support/error_of.hpp"
#include "tests/unit/support/unprivileged.hpp"

using namespace adult::phrases;
using ostrany::test::error_of;

namespace {

struct temp_dir {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("phrases_" + std::to_string(::getpid()) + "_" + std::to_string(rand()));
    temp_dir() { std::filesystem::create_directories(path); }
    ~temp_dir() { std::filesystem::remove_all(path); }
    std::string write(const std::string& name, const std::string& text) const {
        std::ofstream(path / name, std::ios::binary) << text;
        return (path / name).string();
    }
};

std::shared_ptr<imatcher> matcher_over(const std::string& json, bool distinct = false) {
    temp_dir d;
    return matcher_factory(loader_factory({d.write("list.json", json)}), distinct);
}

const char* red_car = R"([{"enable": true, "weight": 10, "words": ["red", "car"]}])";

}  // namespace

TEST(PhraseMatcher, ScoringTable) {
    struct row {
        const char* list;
        bool distinct;
        std::string text;
        std::int64_t weight;
        std::string matched;
    };
    const char* two = R"([{"enable": true, "weight": 10, "words": ["red"]},
                         {"enable": true, "weight": -25, "words": ["car"]}])";
    const char* shared = R"([{"enable": true, "weight": 3, "words": ["car"]},
                            {"enable": true, "weight": 4, "words": ["car", "red car"]}])";
    const char* blanks = R"([{"enable": true, "weight": 1, "words": ["big car", "a\tb"]}])";
    const char* repeated = R"([{"enable": true, "weight": 5, "words": ["red", "red"]}])";
    const std::vector<row> rows = {
        {red_car, false, "red car red", 10, "red,car,"},
        {red_car, false, "redcar carred", 20, "red,car,"},
        {red_car, false, "red bus", 0, ""},
        {red_car, false, "RED CAR", 0, ""},
        {red_car, false, "", 0, ""},
        {two, false, "red car", 0, ""},
        {shared, false, "red car, car", 3 * 2 + 4 * 1, "car,car,red_car,"},
        {blanks, false, "a big car a\tb", 1, "big_car,a_b,"},
        {repeated, false, "red", 5, "red,red,"},
        {red_car, true, "red car red", 10, "red,car,"},
        {red_car, true, "redcar carred", 10, "red,car,"},
    };
    for (const auto& r : rows) {
        const auto result = matcher_over(r.list, r.distinct)->match(r.text);
        EXPECT_EQ(result.weight, r.weight) << r.text;
        EXPECT_EQ(result.matched, r.matched) << r.text;
    }
}

TEST(PhraseMatcher, WordsWithCollidingHashesStayApart) {
    // "Ab" and "BA" have the same djb2 hash; a text holding one must not count the other.
    ASSERT_EQ(word_hash("Ab"), word_hash("BA"));
    const auto m = matcher_over(R"([{"enable": true, "weight": 7, "words": ["Ab"]},
                                   {"enable": true, "weight": 9, "words": ["BA"]}])");
    const auto r = m->match("xx Ab yy");
    EXPECT_EQ(r.weight, 7);
    EXPECT_EQ(r.matched, "Ab,");
}

TEST(PhraseMatcher, TotalsSaturateInsteadOfWrapping) {
    const auto m = matcher_over(R"([{"enable": true, "weight": 2147483647, "words": ["a"]}])");
    const auto r = m->match(std::string(4, 'a'));
    EXPECT_EQ(r.weight, 4LL * 2147483647LL);
    std::string many;
    for (int i = 0; i < 3; ++i) many += R"({"enable": true, "weight": 2147483647, "words": ["a"]},)";
    many = "[" + many.substr(0, many.size() - 1) + "]";
    // 3 elements x a very large count would wrap 32-bit arithmetic; 64-bit totals hold them.
    const auto big = matcher_over(many)->match(std::string(1 << 20, 'a'));
    EXPECT_EQ(big.weight, 3LL * 2147483647LL * (1 << 20));
}

TEST(PhraseLoader, ElementsAndSkips) {
    const auto m = matcher_over(R"([
        {"enable": false},
        {"enable": true, "weight": 4, "words": ["", ""]},
        {"enable": true, "weight": 4.0, "words": ["", "dog"], "note": "ignored"}])");
    EXPECT_EQ(m->match("dog").weight, 4);
    EXPECT_EQ(m->match("dog").matched, "dog,");

    temp_dir d;
    const auto loader = loader_factory({d.write("b.json", R"([{"enable": true, "weight": 2, "words": ["b"]}])"),
                                        d.write("a.json", R"([{"enable": true, "weight": 1, "words": ["a"]}])"),
                                        d.write("empty.json", "")});
    element e;
    ASSERT_TRUE(loader->next(e));
    EXPECT_EQ(e.words, std::vector<std::string>{"a"});  // files in ascending path order
    ASSERT_TRUE(loader->next(e));
    EXPECT_EQ(e.weight, 2);
    EXPECT_FALSE(loader->next(e));
    EXPECT_EQ(e.weight, 2);  // unchanged at the end
}

TEST(PhraseLoader, MalformedListsFailTheLoad) {
    const std::vector<std::string> bad = {
        R"({"enable": true})",
        R"([1])",
        R"([{"weight": 1, "words": ["a"]}])",
        R"([{"enable": 1, "weight": 1, "words": ["a"]}])",
        R"([{"enable": true, "words": ["a"]}])",
        R"([{"enable": true, "weight": 2.5, "words": ["a"]}])",
        R"([{"enable": true, "weight": 4294967296, "words": ["a"]}])",
        R"([{"enable": true, "weight": 1}])",
        R"([{"enable": true, "weight": 1, "words": "a"}])",
        R"([{"enable": true, "weight": 1, "words": [3]}])",
        R"([{"enable": true, "weight": 1, "words": ["a"]},])",
        "  ",
    };
    for (const auto& text : bad) {
        temp_dir d;
        EXPECT_NE(error_of([&] { loader_factory({d.write("l.json", text)}); }), "") << text;
    }
}

TEST(PhraseLoader, FileErrorsAndEmptyLists) {
    temp_dir d;
    const std::string missing = (d.path / "missing.json").string();
    EXPECT_EQ(error_of([&] { loader_factory({missing}); }), "adult::phrases - path file is not valid " + missing);
    EXPECT_EQ(error_of([&] { read_file(d.path.string()); }), "adult::phrases - path file is not valid " + d.path.string());
    const std::string locked = d.write("locked.json", "[]");
    std::filesystem::permissions(locked, std::filesystem::perms::none);
    EXPECT_EQ(ostrany::test::unprivileged(d.path, [&] { return error_of([&] { read_file(locked); }); }),
              "adult::phrases - cannot open file " + locked);
    EXPECT_EQ(read_file(d.write("crlf.json", "a\r\nb\r")), "a\nb\r");
    // A status query that fails for another reason than a missing file reports the query.
    std::filesystem::create_directories(d.path / "closed");
    const std::string inside = d.write("closed/list.json", "[]");
    std::filesystem::permissions(d.path / "closed", std::filesystem::perms::none);
    const std::string status_error = ostrany::test::unprivileged(d.path, [&]() -> std::string {
        try {
            read_file(inside);
            return "no error";
        } catch (const std::filesystem::filesystem_error& e) {
            return e.what();
        }
    });
    EXPECT_NE(status_error.find("status"), std::string::npos) << status_error;
    std::filesystem::permissions(d.path / "closed", std::filesystem::perms::owner_all);

    const auto empty = loader_factory({d.write("e1.json", ""), d.write("e2.json", "[]")});
    EXPECT_EQ(error_of([&] { matcher_factory(empty, false); }), "We expect the root of the tree for finalization.");
}

TEST(PhraseMatcher, ConcurrentMatchesAgree) {
    const auto m = matcher_over(red_car);
    std::string text;
    for (int i = 0; i < 10000; ++i) text += i % 3 ? "red " : "car ";
    const auto expected = m->match(text);
    std::vector<std::thread> threads;
    std::vector<int> ok(8);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i)
                if (m->match(text).weight != expected.weight) return;
            ok[static_cast<std::size_t>(t)] = 1;
        });
    for (auto& th : threads) th.join();
    for (int v : ok) EXPECT_EQ(v, 1);
}
