#include "include.core/utility/carasic/carasic.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "bench/support/page_text.hpp"
#include "bench/support/python_peer.hpp"
#include "tests/unit/support/error_of.hpp"

using ostrany::test::error_of;
using utility::carasic_state_machine;

namespace {

using pattern_list = std::vector<std::pair<std::string, std::int32_t>>;

std::shared_ptr<carasic_state_machine> build(const pattern_list& patterns) {
    utility::carasic_tree tree;
    for (const auto& [p, id] : patterns) {
        if (tree.root == nullptr) tree.root = new utility::carasic_node(0);
        utility::insert(tree.root, p, id);
    }
    utility::finalize(tree.root);
    return utility::compile(tree.root);
}

std::unordered_map<std::int32_t, std::int32_t> naive_counts(const pattern_list& patterns, std::string_view text) {
    // An id is reported once per end position, however many of its patterns end there.
    std::map<std::int32_t, std::vector<std::size_t>> ends;
    for (const auto& [p, id] : patterns)
        for (auto pos = text.find(p); pos != std::string_view::npos; pos = text.find(p, pos + 1))
            ends[id].push_back(pos + p.size());
    std::unordered_map<std::int32_t, std::int32_t> counts;
    for (auto& [id, e] : ends) {
        std::sort(e.begin(), e.end());
        counts[id] = static_cast<std::int32_t>(std::unique(e.begin(), e.end()) - e.begin());
    }
    return counts;
}

std::set<std::int32_t> keys(const std::unordered_map<std::int32_t, std::int32_t>& m) {
    std::set<std::int32_t> out;
    for (const auto& [k, v] : m) out.insert(k);
    return out;
}

std::map<std::int32_t, std::int32_t> sorted(const std::unordered_map<std::int32_t, std::int32_t>& m) {
    return {m.begin(), m.end()};
}

}  // namespace

TEST(CarasicStateMachine, OnePatternHasRootAndOneStatePerByte) {
    const auto m = build({{"abc", 7}});
    EXPECT_EQ(m->states[4096].link, 4096);
    EXPECT_EQ(m->outputs.size(), 1u);
    EXPECT_EQ(m->find_ids("xabcx"), std::set<std::int32_t>{7});
    EXPECT_TRUE(m->find_ids("ABC").empty());
    EXPECT_TRUE(m->find_ids("").empty());
    // Root, a, ab, abc: four state cells, each followed by its single transition where it has one.
    EXPECT_EQ(m->states.size(), 4096u + 4 + 3);
}

TEST(CarasicStateMachine, SearchTable) {
    struct row {
        pattern_list patterns;
        std::string text;
        std::map<std::int32_t, std::int32_t> counts;
    };
    const std::vector<row> rows = {
        {{{"he", 1}, {"she", 2}, {"his", 3}, {"hers", 4}}, "ushers", {{1, 1}, {2, 1}, {4, 1}}},
        {{{"aa", 1}}, "aaaa", {{1, 3}}},
        {{{"a", 5}}, "a", {{5, 1}}},
        {{{"a", 5}}, "ba", {{5, 1}}},
        {{{"a", 5}}, std::string("\xff" "a\0" "a", 4), {{5, 2}}},
        {{{"x", 1}, {"y", 1}}, "xyxy", {{1, 4}}},  // two patterns under one id count together
        {{{"ab", 1}, {"b", 1}}, "abab", {{1, 2}}},  // one report per id at a position
        {{{"\x80\xff", 9}, {"\xc3\xa9", 3}}, "caf\xc3\xa9 \x80\xff\x80\xff", {{9, 2}, {3, 1}}},
        {{{"abcd", 1}, {"bce", 2}}, "abce", {{2, 1}}},  // a dead end falls back through the failure link
        {{{"abc", 1}}, "abzabc", {{1, 1}}},              // no path: back to the root, then on
        {{{"abc", 1}, {"abc", 1}, {"abc", 2}}, "abc", {{1, 1}, {2, 1}}},
    };
    for (const auto& r : rows) {
        const auto m = build(r.patterns);
        const auto counts = m->count_ids(r.text);
        EXPECT_EQ(sorted(counts), r.counts) << r.text;
        std::set<std::int32_t> ids;
        for (const auto& [k, v] : r.counts) ids.insert(k);
        EXPECT_EQ(m->find_ids(r.text), ids) << r.text;
    }
}

TEST(CarasicStateMachine, BuildErrors) {
    EXPECT_EQ(error_of([] { utility::finalize(nullptr); }), "We expect the root of the tree for finalization.");
    EXPECT_EQ(error_of([] { utility::compile(nullptr); }), "We expect the root of the tree for finalization.");
    utility::carasic_tree tree;
    tree.root = new utility::carasic_node(0);
    utility::insert(tree.root, "ab", 1);
    EXPECT_EQ(error_of([&] { utility::finalize(tree.root->children['a']); }),
              "We expect the root of the tree for finalization.");
    // A tree whose failure links were never set cannot be compiled into a consistent table.
    EXPECT_EQ(error_of([&] { utility::compile(tree.root); }), "All states should be in the state table.");
}

TEST(CarasicStateMachine, AgreesWithNaiveSearchOnRandomSets) {
    std::mt19937 rng(12345);
    for (int round = 0; round < 200; ++round) {
        // Small alphabets force overlapping and nested patterns; some rounds use the high bytes.
        const int alphabet = 2 + static_cast<int>(rng() % 4);
        const int low = (round % 3 == 0) ? 0x7E : 'a';
        auto random_bytes = [&](std::size_t n) {
            std::string s(n, '\0');
            for (auto& c : s) c = static_cast<char>(low + static_cast<int>(rng() % alphabet));
            return s;
        };
        pattern_list patterns;
        const std::size_t n = 1 + rng() % 40;
        for (std::size_t i = 0; i < n; ++i)
            patterns.emplace_back(random_bytes(1 + rng() % 6), static_cast<std::int32_t>(rng() % 20) - 5);
        const auto m = build(patterns);
        for (const std::size_t len : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{500}}) {
            const std::string text = random_bytes(len);
            const auto expected = naive_counts(patterns, text);
            ASSERT_EQ(m->count_ids(text), expected) << "round " << round;
            ASSERT_EQ(m->find_ids(text), keys(expected)) << "round " << round;
        }
    }
}

TEST(CarasicStateMachine, AgreesWithNaiveSearchOnLargeText) {
    std::mt19937 rng(99);
    std::string text(4 << 20, '\0');
    for (auto& c : text) c = static_cast<char>(rng() % 256 < 200 ? 'a' + rng() % 3 : rng() % 256);
    pattern_list patterns;
    for (int i = 0; i < 60; ++i) {
        const std::size_t start = rng() % (text.size() - 16);
        patterns.emplace_back(text.substr(start, 1 + rng() % 8), i);
    }
    const auto m = build(patterns);
    EXPECT_EQ(m->count_ids(text), naive_counts(patterns, text));
}

// A long text is walked in two halves at once, and a large machine keeps only its shallow states in
// full rows: matches that straddle the middle, and walks through the deeper states, count as a
// plain search does.
TEST(CarasicStateMachine, LanesAndDeepStatesAgreeWithNaiveSearch) {
    const pattern_list small = {{"abcdefgh", 1}, {"ab", 2}, {"h", 3}, {"cdefghij", 4}, {"xa", 5}};
    const auto m = build(small);
    const std::size_t size = 20000;
    for (int shift = -12; shift <= 12; ++shift) {
        std::string text(size, 'x');
        text.replace(static_cast<std::size_t>(static_cast<long>(size / 2) + shift - 4), 10, "abcdefghij");
        ASSERT_EQ(sorted(m->count_ids(text)), sorted(naive_counts(small, text))) << shift;
    }

    std::mt19937 rng(7);
    pattern_list many;
    for (int i = 0; i < 3000; ++i) {
        std::string p(4 + rng() % 12, '\0');
        for (auto& c : p) c = static_cast<char>('a' + rng() % 6);
        many.emplace_back(p, i);
    }
    const auto full = build(many);
    ASSERT_NE(full->walk(), nullptr);
    EXPECT_EQ(full->walk()->dense_states(), full->walk()->state_count());
    // The same machine with rows for a few states only must agree too.
    auto deep = std::make_shared<carasic_state_machine>(*full);
    deep->index_walk(4096);
    EXPECT_LT(deep->walk()->dense_states(), deep->walk()->state_count() / 10);
    std::string text(60000, '\0');
    for (auto& c : text) c = static_cast<char>('a' + rng() % 7);
    const auto expected = naive_counts(many, text);
    EXPECT_EQ(sorted(full->count_ids(text)), sorted(expected));
    EXPECT_EQ(sorted(deep->count_ids(text)), sorted(expected));
}

TEST(CarasicStateMachine, EightThreadsSearchOneMachine) {
    const std::string text = bench::page_text(1 << 20);
    if (text.empty()) GTEST_SKIP() << "no HTML pages under /usr/share/doc to take real page text from";
    pattern_list patterns;
    std::int32_t id = 0;
    for (const auto& w : bench::words_of(text, 2000)) patterns.emplace_back(w, id++);
    const auto m = build(patterns);
    const auto expected = m->count_ids(text);
    std::vector<std::thread> threads;
    std::vector<int> ok(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] { ok[static_cast<std::size_t>(t)] = m->count_ids(text) == expected; });
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_TRUE(ok[static_cast<std::size_t>(t)]) << "thread " << t;
}

// pyahocorasick as an independent peer: 10 000 words of real page text, every end of every match.
TEST(CarasicStateMachine, AgreesWithPyahocorasickOnPageText) {
    const std::string python = bench::python_with("ahocorasick");
    if (python.empty())
        GTEST_SKIP() << "python3-ahocorasick is not installed (scripts/install-deps installs it); "
                        "the peer comparison was not run";
    const std::string text = bench::page_text(1 << 20);
    if (text.empty()) GTEST_SKIP() << "no HTML pages under /usr/share/doc to take real page text from";
    const auto words = bench::words_of(text, 10000, 2);
    pattern_list patterns;
    for (std::size_t i = 0; i < words.size(); ++i) patterns.emplace_back(words[i], static_cast<std::int32_t>(i));
    const auto dir = std::filesystem::temp_directory_path() / ("carasic_peer_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        std::ofstream(dir / "text", std::ios::binary) << text;
        std::ofstream w(dir / "words", std::ios::binary);
        for (const auto& s : words) w << s << '\n';
    }
    const std::string script =
        "import ahocorasick,sys,collections\n"
        "d=sys.argv[1]\n"
        "ws=open(d+'/words','rb').read().decode('latin-1').split('\\n')[:-1]\n"
        "a=ahocorasick.Automaton(ahocorasick.STORE_INTS)\n"
        "[a.add_word(w,i) for i,w in enumerate(ws)]\n"
        "a.make_automaton()\n"
        "c=collections.Counter(v for _,v in a.iter(open(d+'/text','rb').read().decode('latin-1')))\n"
        "open(d+'/out','w').write('\\n'.join('%d %d'%kv for kv in sorted(c.items())))\n";
    std::ofstream(dir / "peer.py") << script;
    ASSERT_EQ(std::system((python + " " + (dir / "peer.py").string() + " " + dir.string()).c_str()), 0);
    std::map<std::int32_t, std::int32_t> peer;
    std::ifstream out(dir / "out");
    for (std::int32_t k, v; out >> k >> v;) peer[k] = v;
    std::filesystem::remove_all(dir);
    const auto ours = build(patterns)->count_ids(text);
    EXPECT_EQ(sorted(ours), peer);
}
