// count_ids throughput over 4 MiB of real page text with 2 000 and 20 000 word patterns, side by side
// with vectorscan/hyperscan (literal mode, every match counted) and, where installed, pyahocorasick.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench/support/page_text.hpp"
#include "bench/support/python_peer.hpp"
#include "include.core/utility/carasic/carasic.hpp"

#ifdef OSTRANY_HAVE_HYPERSCAN
#include <hs/hs.h>
#endif

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

std::vector<std::string> patterns_from(const std::string& text, std::size_t n) {
    auto words = bench::words_of(text, n, 3);
    if (words.size() < n) {
        // Not enough distinct words: add word pairs, which real phrase lists hold too.
        std::set<std::string> have(words.begin(), words.end());
        const auto base = bench::words_of(text, 4000, 2);
        for (std::size_t i = 0; i + 1 < base.size() && words.size() < n; ++i)
            for (std::size_t j = i + 1; j < base.size() && j < i + 40 && words.size() < n; ++j)
                if (have.insert(base[i] + " " + base[j]).second) words.push_back(base[i] + " " + base[j]);
    }
    return words;
}

double ours(const std::vector<std::string>& patterns, const std::string& text, std::size_t& matches) {
    utility::carasic_tree tree;
    tree.root = new utility::carasic_node(0);
    for (std::size_t i = 0; i < patterns.size(); ++i) utility::insert(tree.root, patterns[i], static_cast<std::int32_t>(i));
    utility::finalize(tree.root);
    const auto m = utility::compile(tree.root);
    tree.reset();
    double best = 1e9;
    for (int r = 0; r < 5; ++r) {
        const auto t = std::chrono::steady_clock::now();
        const auto counts = m->count_ids(text);
        best = std::min(best, seconds_since(t));
        matches = 0;
        for (const auto& [id, n] : counts) matches += static_cast<std::size_t>(n);
    }
    return text.size() / best / 1e6;
}

#ifdef OSTRANY_HAVE_HYPERSCAN
double hyperscan(const std::vector<std::string>& patterns, const std::string& text, std::size_t& matches) {
    std::vector<const char*> exprs;
    std::vector<std::size_t> lens;
    std::vector<unsigned> flags(patterns.size(), 0), ids(patterns.size());
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        exprs.push_back(patterns[i].data());
        lens.push_back(patterns[i].size());
        ids[i] = static_cast<unsigned>(i);
    }
    hs_database_t* db = nullptr;
    hs_compile_error_t* err = nullptr;
    if (hs_compile_lit_multi(exprs.data(), flags.data(), ids.data(), lens.data(), static_cast<unsigned>(patterns.size()),
                             HS_MODE_BLOCK, nullptr, &db, &err) != HS_SUCCESS) {
        std::printf("  hyperscan: compile failed: %s\n", err ? err->message : "?");
        hs_free_compile_error(err);
        return 0;
    }
    hs_scratch_t* scratch = nullptr;
    hs_alloc_scratch(db, &scratch);
    std::vector<std::uint32_t> counts(patterns.size());
    auto on_match = [](unsigned id, unsigned long long, unsigned long long, unsigned, void* ctx) -> int {
        ++(*static_cast<std::vector<std::uint32_t>*>(ctx))[id];
        return 0;
    };
    double best = 1e9;
    for (int r = 0; r < 5; ++r) {
        std::fill(counts.begin(), counts.end(), 0);
        const auto t = std::chrono::steady_clock::now();
        hs_scan(db, text.data(), static_cast<unsigned>(text.size()), 0, scratch, on_match, &counts);
        best = std::min(best, seconds_since(t));
    }
    matches = 0;
    for (auto c : counts) matches += c;
    hs_free_scratch(scratch);
    hs_free_database(db);
    return text.size() / best / 1e6;
}
#endif

// MB/s of pyahocorasick over the same patterns and text, every match counted; 0 when it cannot run.
double pyahocorasick(const std::vector<std::string>& patterns, const std::string& text, std::size_t& matches) {
    const std::string python = bench::python_with("ahocorasick");
    if (python.empty()) {
        std::printf("  pyahocorasick: python3-ahocorasick not installed (scripts/install-deps installs it); skipped\n");
        return 0;
    }
    const auto dir = std::filesystem::temp_directory_path() / ("match_bench_py_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "text", std::ios::binary) << text;
    {
        std::ofstream w(dir / "words", std::ios::binary);
        for (const auto& p : patterns) w << p << '\n';
    }
    std::ofstream(dir / "peer.py") <<
        "import ahocorasick,sys,time\n"
        "d=sys.argv[1]\n"
        "ws=open(d+'/words','rb').read().decode('latin-1').split('\\n')[:-1]\n"
        "a=ahocorasick.Automaton(ahocorasick.STORE_INTS)\n"
        "[a.add_word(w,i) for i,w in enumerate(ws)]\n"
        "a.make_automaton()\n"
        "t=open(d+'/text','rb').read().decode('latin-1')\n"
        "best=1e9\n"
        "for r in range(3):\n"
        "  s=time.perf_counter();c=[0]*len(ws)\n"
        "  for _,v in a.iter(t): c[v]+=1\n"
        "  best=min(best,time.perf_counter()-s)\n"
        "print('%f %d'%(len(t)/best/1e6,sum(c)))\n";
    const std::string cmd = python + " " + (dir / "peer.py").string() + " " + dir.string();
    double rate = 0;
    matches = 0;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        if (std::fscanf(p, "%lf %zu", &rate, &matches) != 2) rate = 0;
        pclose(p);
    }
    std::filesystem::remove_all(dir);
    if (rate <= 0) std::printf("  pyahocorasick: the peer script gave no figures; skipped\n");
    return rate;
}

}  // namespace

int main() {
    const std::string text = bench::page_text(4 << 20);
    if (text.empty()) {
        std::printf("match_bench: no HTML pages under /usr/share/doc for real page text; skipped\n");
        return 0;
    }
    for (const std::size_t n : {std::size_t{2000}, std::size_t{20000}}) {
        const auto patterns = patterns_from(text, n);
        std::printf("count_ids over %zu MiB of page text, %zu patterns\n", text.size() >> 20, patterns.size());
        std::size_t our_matches = 0;
        const double our_rate = ours(patterns, text, our_matches);
        std::printf("  ours: %.1f MB/s, %zu matches\n", our_rate, our_matches);
#ifdef OSTRANY_HAVE_HYPERSCAN
        std::size_t hs_matches = 0;
        const double hs_rate = hyperscan(patterns, text, hs_matches);
        std::printf("  hyperscan: %.1f MB/s, %zu matches\n", hs_rate, hs_matches);
        if (hs_rate > 0) std::printf("  ours/hyperscan: %.2f (target >= 1.2)\n", our_rate / hs_rate);
#else
        std::printf("  hyperscan: libhs not found at configure time; skipped\n");
#endif
        std::size_t py_matches = 0;
        const double py_rate = pyahocorasick(patterns, text, py_matches);
        if (py_rate > 0)
            std::printf("  pyahocorasick: %.1f MB/s, %zu matches\n  ours/pyahocorasick: %.2f (target >= 3)\n", py_rate,
                        py_matches, our_rate / py_rate);
    }
    return 0;
}
