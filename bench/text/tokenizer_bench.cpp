// Tokenizing real pages: every HTML page under /usr/share/doc, sniffed and decoded once, then tokenised
// with the parser's content-model switches. Beside it, on the same pages in the same run: Gumbo (a full
// parser over the UTF-8 bytes; the native anchor) and Python's html.parser. Last, the time of pathological
// pages of 1 and 10 MB shows the cost grows linearly.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <unistd.h>
#include <memory>
#include <string>
#include <vector>

#include "bench/text/corpus.hpp"
#include "bench/text/baselines.hpp"
#include "libs.core/html/parser.hpp"
#include "libs.core/i8n/codec.hpp"
#include "libs.core/i8n/sniffer.hpp"

namespace {

using bench::best_seconds;

volatile std::size_t sink;

std::size_t tokenize(const std::shared_ptr<const std::u16string>& text) {
    std::shared_ptr<std::string> bytes;
    html::tree_builder d(std::make_shared<html::input>(text), html::output_factory("utf-8", 0, bytes));
    html::token t;
    std::size_t n = 0;
    for (;;) {
        d.tokens().next_token(t);
        if (t.type == html::token::eof) return n;
        d.process(t);
        ++n;
    }
}

}  // namespace

int main() {
    const auto pages = bench::doc_pages();
    if (pages.empty()) {
        std::printf("no HTML pages under /usr/share/doc: nothing to measure\n");
        return 0;
    }
    std::vector<std::shared_ptr<const std::u16string>> texts;
    std::vector<std::string> utf8;
    std::size_t bytes = 0, units = 0;
    for (const auto& p : pages) {
        const auto enc = sniffer::sniff("", p);
        try {
            auto in = html::input(enc.name, enc.bom_length, p);
            if (in.text->find(u'\0') != std::u16string::npos) continue;
            texts.push_back(in.text);
            utf8.push_back(*i8n::codec_factory::create("utf-8")->encode(in.text->data(), in.text->size()));
            bytes += utf8.back().size();
            units += in.text->size();
        } catch (const std::exception&) {
        }
    }
    std::printf("corpus: %zu pages, %zu UTF-16 code units (%.1f MB as UTF-16), %.1f MB as UTF-8\n", texts.size(), units,
                units * 2 / 1e6, bytes / 1e6);

    const double ours = best_seconds(5, [&] {
        std::size_t n = 0;
        for (const auto& t : texts) n += tokenize(t);
        sink = n;
    });
    std::printf("%-34s %8.3f s   %8.1f MB/s of UTF-16 text   %8.1f MB/s of UTF-8 source\n", "ours (tokenizer)", ours,
                units * 2 / ours / 1e6, bytes / ours / 1e6);

    if (bench::have_gumbo) {
        const double gumbo = bench::gumbo_seconds(utf8);
        std::printf("%-34s %8.3f s   %8.1f MB/s of UTF-8 source   ours/peer (speed) %.2f\n", "Gumbo (gumbo_parse)",
                    gumbo, bytes / gumbo / 1e6, gumbo / ours);
    } else {
        std::printf("Gumbo: not found at build time (libgumbo-dev), skipped\n");
    }

    // Python's html.parser over the same UTF-8 texts, timed by Python itself.
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("ostrany-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    for (std::size_t i = 0; i < utf8.size(); ++i) std::ofstream(dir / std::to_string(i), std::ios::binary) << utf8[i];
    const std::string script =
        "import sys, os, time\n"
        "from html.parser import HTMLParser\n"
        "d = sys.argv[1]\n"
        "texts = [open(os.path.join(d, f), encoding='utf-8').read() for f in os.listdir(d)]\n"
        "best = 1e99\n"
        "for _ in range(2):\n"
        "    t0 = time.perf_counter()\n"
        "    for t in texts:\n"
        "        p = HTMLParser(convert_charrefs=False); p.feed(t); p.close()\n"
        "    best = min(best, time.perf_counter() - t0)\n"
        "print(best)\n";
    std::ofstream(dir / "run.py") << script;
    const std::string cmd = "python3 " + (dir / "run.py").string() + " " + dir.string() + " 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
    double python = 0;
    if (pipe && std::fscanf(pipe.get(), "%lf", &python) == 1 && python > 0)
        std::printf("%-34s %8.3f s   %8.1f MB/s of UTF-8 source   ours/peer (speed) %.2f\n", "Python html.parser", python,
                    bytes / python / 1e6, python / ours);
    else
        std::printf("Python html.parser: python3 not available, skipped\n");
    pipe.reset();
    fs::remove_all(dir);

    // Linear growth on pages that keep one token open, or nest tags deeply.
    struct shape {
        const char* name;
        std::function<std::u16string(std::size_t)> make;
    } shapes[] = {
        {"unclosed comment", [](std::size_t n) { return u"<!--" + std::u16string(n, u'x'); }},
        {"unclosed attribute value", [](std::size_t n) { return u"<a href=\"" + std::u16string(n, u'x'); }},
        {"nested tags", [](std::size_t n) {
             std::u16string s;
             while (s.size() < n) s += u"<div class=a>";
             return s;
         }},
    };
    for (const auto& s : shapes) {
        const auto small = std::make_shared<const std::u16string>(s.make(1u << 20));
        const auto large = std::make_shared<const std::u16string>(s.make(10u << 20));
        const double t1 = best_seconds(3, [&] { sink = tokenize(small); });
        const double t10 = best_seconds(3, [&] { sink = tokenize(large); });
        std::printf("%-34s 1 MB %.4f s, 10 MB %.4f s, ratio %.1f (linear: 10)\n", s.name, t1, t10, t10 / t1);
    }
    return 0;
}
