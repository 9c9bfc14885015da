// The text-analysis checks in process. Heuristics: the heuristics filter over the request heads of the
// ad-block matching corpus, with the shipped heuristics.json and one dynamic category (the readable
// fixture definition, scrambled into a work folder), every check run on every request: median and p99
// per request in µs (target: median at most 5 µs). Language: the language filter over 4 MiB text
// bodies with the shipped weighted.json, UTF-8 without coding and ISO-8859-1 with gzip: MB/s of body
// (targets: at least 100 and 60 MB/s), beside the bare decoding the check needs (a copy, or inflate
// alone), so the share of the matching shows. Each check takes its text into fresh memory, and the
// allocator hands 4 MiB blocks back to the system when they are freed, so the first touch of a page
// is part of every check; where that is dear (a virtual machine can take tens of µs a page), the
// language figures are printed once more with freed memory kept by the allocator, beside the measured
// cost of a first touch. Nothing is asserted.
//
// Usage: bench_text_filters
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/machine.hpp"
#include "bench/support/request_corpus.hpp"
#include "libs.core/adult/phrases.hpp"
#include "libs.core/flt/engines.hpp"
#include "libs.core/flt/heu_filter.hpp"
#include "libs.core/flt/lang_filter.hpp"
#include "libs.core/pack/pack.hpp"
#include "libs.core/protocol/factory.hpp"
#include "libs.core/text_classifier/classifier.hpp"
#include "libs.core/text_classifier/definitions.hpp"

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

const std::string source = OSTRANY_SOURCE_DIR;
const std::string spool = source + "/src.res/opt/ostrany/var/spool";

double micros(clock_type::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

std::shared_ptr<text_classifier::iclassifier> one_dynamic_category(const fs::path& work) {
    const std::string readable = bench::read_file(source + "/tests/fixtures/text_classifier/software.txt");
    std::ofstream(work / "software_technology_hardware.dat", std::ios::binary) << text_classifier::descramble(readable);
    text_classifier::dynamic_settings settings;
    settings.classifiers = {"software_technology_hardware"};
    return text_classifier::build_classifier(settings, work.string());
}

void heuristics(const std::shared_ptr<flt::engines>& engines) {
    const auto heads = bench::corpus_heads(OSTRANY_TESTDATA_DIR "/adblock/matching-test-requests.json");
    std::vector<std::shared_ptr<br::request>> requests;
    for (const auto& head : heads) {
        auto r = std::make_shared<br::request>();
        try {
            http::factory::construct_request(head, br::proxy_style, r);
        } catch (const std::exception&) {
            continue;
        }
        requests.push_back(std::move(r));
    }
    if (requests.empty()) {
        std::printf("heuristics: skipped, the request corpus is absent (%s)\n",
                    OSTRANY_TESTDATA_DIR "/adblock/matching-test-requests.json");
        return;
    }
    flt::heu::rule rule;
    rule.enable_heuristics = true;
    rule.maximum_weight = 9999;  // nothing blocks, so both checks run on every request
    rule.dyn.enabled = true;
    rule.dyn.classify_type = 2;
    rule.cats.blocked_categories = 1ull << 55;
    const auto filter = flt::heu::factory(rule);
    const flt::scan_context context;
    std::size_t blocked = 0;
    for (const auto& r : requests) blocked += filter->check_request(engines, context, r).action == flt::action::block;
    std::vector<double> times;
    for (int round = 0; round < 20; ++round)
        for (const auto& r : requests) {
            const auto t = clock_type::now();
            const auto v = filter->check_request(engines, context, r);
            times.push_back(micros(clock_type::now() - t));
            blocked += v.action == flt::action::block;
        }
    std::sort(times.begin(), times.end());
    std::printf("heuristics: %zu requests x 20, median %.2f us, p99 %.2f us per request (target: median <= 5 us)\n",
                requests.size(), times[times.size() / 2], times[times.size() * 99 / 100]);
}

// About 4 MiB of prose-like words, some of them listed; `latin1` adds letters beyond ASCII.
std::string prose(bool latin1) {
    const std::vector<std::string> words = {"the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog",
                                            "Page", "news", "Weather", "sports", "video", "music", "shop",
                                            "sale", "adult", "game", "contact", "about", "privacy"};
    const std::vector<std::string> accented = {"gr\xF6\xDF" "e", "caf\xE9", "na\xEFve", "\xC5ngstr\xF6m"};
    std::string s;
    unsigned x = 7;
    while (s.size() < (4u << 20) - 16) {
        x = x * 1103515245u + 12345u;
        const unsigned pick = (x >> 16) % 100;
        s += latin1 && pick < 8 ? accented[pick % accented.size()] : words[pick % words.size()];
        s += pick % 13 == 0 ? ".\n" : " ";
    }
    s.resize(4u << 20);
    return s;
}

template <typename F>
double mb_per_s(std::size_t bytes, F&& f) {
    std::vector<double> rounds;
    for (int i = 0; i < 9; ++i) {
        const auto t = clock_type::now();
        f();
        rounds.push_back(static_cast<double>(bytes) / micros(clock_type::now() - t));  // bytes/us = MB/s
    }
    std::sort(rounds.begin(), rounds.end());
    return rounds[rounds.size() / 2];
}

void language(const std::shared_ptr<flt::engines>& engines, const char* memory) {
    flt::lang::rule rule;
    rule.phr.enable = true;
    rule.phr.maximum_weight = 9999;
    rule.max_size = rule.phr.maximum_size = 4u << 20;
    const auto filter = flt::lang::factory(rule);
    const auto request = std::make_shared<br::request>();
    http::factory::construct_request("GET http://text.example/ HTTP/1.1\r\nHost: text.example\r\n\r\n",
                                     br::proxy_style, request);
    const flt::scan_context context;

    struct body_case {
        const char* name;
        std::string fields;
        std::string body;
        std::size_t text_bytes;
        double target;
    };
    const std::string utf8 = prose(false);
    const std::string latin1 = prose(true);
    const std::string packed = pack::factory::create("gzip", {UINT64_MAX, false})->pack(latin1);
    const body_case cases[] = {
        {"UTF-8, identity", "Content-Type: text/plain; charset=utf-8\r\n", utf8, utf8.size(), 100},
        {"ISO-8859-1, gzip", "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Encoding: gzip\r\n", packed,
         latin1.size(), 60},
    };
    for (const auto& c : cases) {
        auto response = std::make_shared<br::response>();
        http::factory::construct_response("HTTP/1.1 200 OK\r\n" + c.fields + "\r\n", response);
        response->body = std::make_shared<std::string>(c.body);
        const auto v = filter->check_response(engines, context, request, response);
        const double ours = mb_per_s(c.text_bytes, [&] { filter->check_response(engines, context, request, response); });
        // The least any check of this text must do before it can match: take a copy, or inflate.
        const bool coded = c.body.size() != c.text_bytes;
        const double bare = mb_per_s(c.text_bytes, [&] {
            const auto out = coded ? pack::factory::create("gzip", {UINT64_MAX, false})->unpack(c.body) : std::string(c.body);
            if (out.size() != c.text_bytes) std::abort();
        });
        std::printf("language %-17s %-11s %7.1f MB/s (target >= %.0f), copy or inflate alone %7.1f MB/s, ours/that %.2f, "
                    "score %s, 4 MiB waits %.1f ms\n",
                    c.name, memory, ours, c.target, bare, ours / bare,
                    v.param1.empty() ? "(under the limit)" : v.param1.c_str(),
                    static_cast<double>(c.text_bytes) / ours / 1000.0);
    }
}

// The wall time of the first write to a fresh page, in µs: what every new block of a check pays.
double first_touch_micros() {
    constexpr std::size_t size = 16u << 20;
    constexpr std::size_t page = 4096;
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return 0;
    const auto t = clock_type::now();
    std::memset(p, 1, size);
    const double us = micros(clock_type::now() - t) / (size / page);
    ::munmap(p, size);
    return us;
}

}  // namespace

int main() {
    const fs::path work = fs::temp_directory_path() / ("bench-text-filters-" + std::to_string(::getpid()));
    fs::create_directories(work);
    auto engines = std::make_shared<flt::engines>();
    engines->heuristics = adult::phrases::matcher_factory(adult::phrases::loader_factory({spool + "/adult/heuristics.json"}), false);
    engines->weighted = adult::phrases::matcher_factory(adult::phrases::loader_factory({spool + "/adult/weighted.json"}), false);
    engines->dynamic = one_dynamic_category(work);
    heuristics(engines);
    std::printf("first touch of a fresh page %.2f us\n", first_touch_micros());
    language(engines, "(as run)");
    // The allocator keeps what is freed: the checks then reuse warm pages, as the daemon's steady
    // traffic mostly does.
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
    language(engines, "(warm pages)");
    std::printf("load average %.2f\n", bench::load_average());
    fs::remove_all(work);
}
