// Text classified per second: 10 categories of 500 words each (words of real page text) over 4 MiB
// of page text, on one core.
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <sstream>

#include "bench/support/page_text.hpp"
#include "libs.core/text_classifier/classifier.hpp"

namespace {

// Rows handed over from memory, as the definition loader would.
class rows_loader : public text_classifier::iloader {
public:
    explicit rows_loader(std::vector<text_classifier::row> rows) : rows_(std::move(rows)) {}
    bool next_row(text_classifier::row& out) override {
        if (i_ >= rows_.size()) return false;
        out = rows_[i_++];
        return true;
    }

private:
    std::vector<text_classifier::row> rows_;
    std::size_t i_ = 0;
};

}  // namespace

int main() {
    const std::string text = bench::page_text(4 << 20);
    if (text.empty()) {
        std::printf("classifier_bench: no HTML pages under /usr/share/doc for real page text; skipped\n");
        return 0;
    }
    const auto words = bench::words_of(text, 5000, 3);
    std::mt19937 rng(3);
    std::map<std::string, std::shared_ptr<text_classifier::iloader>> loaders;
    for (int c = 0; c < 10; ++c) {
        std::vector<text_classifier::row> rows;
        text_classifier::row bias;
        bias.words = {"__BIAS"};
        bias.weight = -20000;
        bias.kind = 3;
        rows.push_back(bias);
        for (int i = 0; i < 500; ++i) {
            text_classifier::row r;
            r.words = {words[(static_cast<std::size_t>(c) * 500 + static_cast<std::size_t>(i)) % words.size()]};
            if (i % 5 == 0) r.words.push_back(words[rng() % words.size()]);
            r.scale = static_cast<std::int32_t>(rng() % 10000);
            r.weight = static_cast<std::int32_t>(rng() % 20000) - 10000;
            r.kind = static_cast<std::int32_t>(rng() % 4);
            rows.push_back(r);
        }
        loaders["category" + std::to_string(c)] = std::make_shared<rows_loader>(std::move(rows));
    }
    const auto classifier = text_classifier::classifier_factory(loaders, 4, 0);
    double best = 1e9;
    std::size_t explained = 0;
    for (int r = 0; r < 5; ++r) {
        const auto t = std::chrono::steady_clock::now();
        const auto results = classifier->classify(text);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
        explained = 0;
        for (const auto& [name, res] : results) explained += !res.explanation.empty();
    }
    std::printf("classify over %zu MiB of page text, 10 categories x 500 words: %.1f MB/s (target 200), "
                "%zu categories explained\n", text.size() >> 20, text.size() / best / 1e6, explained);
    return 0;
}
