// The HTML filter's whole page pipeline over the corpus pages: decode (gzip), sniff, tokenize, parse,
// adapt with the EasyList hiding kernel, classify (weighted phrases and one dynamic category) and
// write back. Beside it, in the same run: the identity parse of the same pages and Gumbo's parse.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/text/corpus.hpp"
#include "bench/text/baselines.hpp"
#include "include.core/cats/names.hpp"
#include "libs.core/adult/phrases.hpp"
#include "libs.core/ads/kernel.hpp"
#include "libs.core/flt/engines.hpp"
#include "libs.core/flt/htm/filter.hpp"
#include "libs.core/html/parser.hpp"
#include "libs.core/i8n/codec.hpp"
#include "libs.core/i8n/sniffer.hpp"
#include "libs.core/pack/pack.hpp"
#include "libs.core/text_classifier/classifier.hpp"

namespace {

namespace fs = std::filesystem;
using bench::best_seconds;

volatile std::size_t sink;

std::string write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path.string();
}

}  // namespace

int main(int argc, char** argv) {
    // --write-page <bytes> <file>: one page of the corpus, for the proxy benchmark's origin.
    if (argc == 4 && std::string(argv[1]) == "--write-page") {
        write_file(argv[3], bench::html_body(std::stoull(argv[2])));
        return 0;
    }
    const fs::path easylist = fs::path(OSTRANY_TESTDATA_DIR) / "adblock/easylist/easylist.txt";
    if (!fs::exists(easylist)) {
        std::printf("EasyList snapshot not found at %s: skipped\n", easylist.c_str());
        return 0;
    }
    const auto pages = bench::doc_pages();
    if (pages.empty()) {
        std::printf("no HTML pages under /usr/share/doc: nothing to measure\n");
        return 0;
    }
    const fs::path dir = fs::temp_directory_path() / ("ostrany-page-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);

    auto engines = std::make_shared<flt::engines>();
    engines->adblock_hide = ads::hide::kernel_factory({{"easylist", easylist.string()}});
    const fs::path weighted = fs::path(OSTRANY_SOURCE_DIR) / "src.res/opt/ostrany/var/spool/adult/weighted.json";
    engines->weighted = adult::phrases::matcher_factory(adult::phrases::loader_factory({weighted.string()}), false);
    const auto defs = write_file(dir / "gambling.dat", "__BIAS,0,-5,N\nroulette,1,0.1,S\nslots,1,0.1,S\njackpot,1,0.1,W\n");
    engines->dynamic =
        text_classifier::classifier_factory({{"gambling", text_classifier::loader_factory({defs}, false)}}, 4, 0);

    flt::htm::rule rule;
    rule.ads = {"easylist"};
    rule.phr.enable = true;
    rule.dyn.enabled = true;
    rule.cats.blocked_categories = cats::category_to_bit("gambling");
    rule.max_size = 32u << 20;
    const auto filter = flt::htm::factory(rule);

    // Pages as an origin serves them: gzip-coded HTML.
    std::vector<std::shared_ptr<const std::string>> bodies;
    std::vector<std::string> packed, utf8;
    std::size_t bytes = 0, utf8_bytes = 0;
    const auto gzip = pack::factory::create("gzip", {});
    for (const auto& p : pages) {
        const auto enc = sniffer::sniff("", p);
        html::input in(enc.name, enc.bom_length, p);
        bodies.push_back(std::make_shared<const std::string>(p));
        packed.push_back(gzip->pack(p));
        utf8.push_back(*i8n::codec_factory::create("utf-8")->encode(in.text->data(), in.text->size()));
        bytes += p.size();
        utf8_bytes += utf8.back().size();
    }
    auto request = std::make_shared<br::request>();
    request->style = br::proxy_style;
    request->method = "GET";
    request->url = "http://www.example.com/";
    request->headers.set("Host", "www.example.com");

    std::size_t adapted = 0, blocked = 0;
    auto pipeline = [&] {
        std::size_t n = 0;
        adapted = blocked = 0;
        for (const auto& body : packed) {
            auto response = std::make_shared<br::response>();
            response->code = 200;
            response->headers.set("Content-Type", "text/html");
            response->headers.set("Content-Encoding", "gzip");
            response->headers.set("Content-Length", std::to_string(body.size()));
            response->body = std::make_shared<std::string>(body);
            const auto v = filter->check_response(engines, {}, request, response);
            adapted += v.action == flt::action::modify;
            blocked += v.action == flt::action::block;
            n += response->body->size();
        }
        sink = n;
    };
    pipeline();
    std::printf("corpus: %zu pages, %.1f MB as served (%.1f MB gzip); rewritten %zu, blocked %zu\n", bodies.size(),
                bytes / 1e6, [&] { std::size_t s = 0; for (const auto& p : packed) s += p.size(); return s; }() / 1e6,
                adapted, blocked);

    const double ours = best_seconds(5, pipeline);
    std::printf("%-52s %8.3f s   %8.1f MB/s of source bytes (target 50)\n",
                "HTML filter (decode+parse+hide+classify+write back)", ours, bytes / ours / 1e6);

    auto identity = std::make_shared<bench::identity_adapter>();
    const double parse = best_seconds(5, [&] {
        std::size_t n = 0;
        for (const auto& b : bodies) {
            std::string enc;
            std::shared_ptr<std::string> out;
            html::parser_factory::create(identity)->parse("text/html", "", b, enc, out);
            n += out->size();
        }
        sink = n;
    });
    std::printf("%-52s %8.3f s   %8.1f MB/s   filter/identity (speed) %.2f (target 0.5)\n",
                "identity parse (sniff+decode+tokenize+parse+write)", parse, bytes / parse / 1e6, parse / ours);

    if (bench::have_gumbo) {
        const double gumbo = bench::gumbo_seconds(utf8);
        std::printf("%-52s %8.3f s   %8.1f MB/s of UTF-8 source   filter/Gumbo (speed) %.2f (target 3)\n",
                    "Gumbo (gumbo_parse)", gumbo, utf8_bytes / gumbo / 1e6, (bytes / ours) / (utf8_bytes / gumbo));
    } else {
        std::printf("Gumbo: not found at build time (libgumbo-dev), skipped\n");
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
