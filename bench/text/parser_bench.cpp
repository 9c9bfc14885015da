// Parsing real pages end to end: every HTML page under /usr/share/doc, given as its bytes to the parser
// with an adapter that changes nothing (sniff, decode, tokenize, track insertion modes, write every token
// back re-encoded). Beside it, in the same run: Gumbo's parse of the same pages as UTF-8 (it builds its
// tree; it writes nothing back).
#include <chrono>
#include <cstdio>
#include <functional>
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

}  // namespace

int main() {
    const auto pages = bench::doc_pages();
    if (pages.empty()) {
        std::printf("no HTML pages under /usr/share/doc: nothing to measure\n");
        return 0;
    }
    std::vector<std::shared_ptr<const std::string>> bodies;
    std::vector<std::string> utf8;
    std::size_t bytes = 0, utf8_bytes = 0;
    for (const auto& p : pages) {
        const auto enc = sniffer::sniff("", p);
        try {
            html::input in(enc.name, enc.bom_length, p);
            if (in.text->find(u'\0') != std::u16string::npos) continue;
            bodies.push_back(std::make_shared<const std::string>(p));
            utf8.push_back(*i8n::codec_factory::create("utf-8")->encode(in.text->data(), in.text->size()));
            bytes += p.size();
            utf8_bytes += utf8.back().size();
        } catch (const std::exception&) {
        }
    }
    auto adapter = std::make_shared<bench::identity_adapter>();
    std::size_t identical = 0;
    for (const auto& b : bodies) {
        std::string enc;
        std::shared_ptr<std::string> out;
        html::parser_factory::create(adapter)->parse("text/html", "", b, enc, out);
        identical += *out == *b;
    }
    std::printf("corpus: %zu pages, %.1f MB as served, %.1f MB as UTF-8; written back byte-identical: %zu\n",
                bodies.size(), bytes / 1e6, utf8_bytes / 1e6, identical);

    const double ours = best_seconds(5, [&] {
        std::size_t n = 0;
        for (const auto& b : bodies) {
            std::string enc;
            std::shared_ptr<std::string> out;
            html::parser_factory::create(adapter)->parse("text/html", "", b, enc, out);
            n += out->size();
        }
        sink = n;
    });
    std::printf("%-44s %8.3f s   %8.1f MB/s of source bytes\n", "ours (sniff+decode+tokenize+parse+write back)", ours,
                bytes / ours / 1e6);

    if (bench::have_gumbo) {
        const double gumbo = bench::gumbo_seconds(utf8);
        std::printf("%-44s %8.3f s   %8.1f MB/s of UTF-8 source   ours/peer (speed) %.2f (target 5)\n",
                    "Gumbo (gumbo_parse)", gumbo, utf8_bytes / gumbo / 1e6, (bytes / ours) / (utf8_bytes / gumbo));
    } else {
        std::printf("Gumbo: not found at build time (libgumbo-dev), skipped\n");
    }
    return 0;
}
