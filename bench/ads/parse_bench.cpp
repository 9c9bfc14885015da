// Parse time and resident memory of EasyList + EasyPrivacy: every line prepared and pre-parsed,
// rules without keys parsed fully, as the reading pass of the URL engine does.
#include <memory>
#include <string>
#include <vector>

#include "bench/ads/bench_common.hpp"
#include "libs.core/ads/rules.hpp"

int main() {
    namespace ab = ads::block;
    const std::string lists[] = {bench_ads::testdata("adblock/easylist/easylist.txt"),
                                 bench_ads::testdata("adblock/easylist/easyprivacy.txt")};
    std::vector<std::string> texts;
    for (const auto& l : lists) texts.push_back(bench_ads::read_file(l));
    if (texts[0].empty() || texts[1].empty()) {
        std::printf("bench_ads_parse: skipped, shared test data not found\n");
        return 0;
    }
    const long rss0 = bench_ads::rss_kib();
    auto t0 = std::chrono::steady_clock::now();
    std::size_t keyed = 0, unkeyed = 0;
    std::vector<ab::filter> kept;
    std::vector<std::uint64_t> keys;
    for (const auto& text : texts) {
        std::size_t pos = 0;
        while (pos < text.size()) {
            auto nl = text.find('\n', pos);
            std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            const std::size_t offset = pos;
            pos = nl == std::string::npos ? text.size() : nl + 1;
            if (ab::prepare_line(line) == ab::line_kind::skipped) continue;
            auto e = ab::parse_expression(line, offset, ab::known_option_names());
            if (!e) continue;
            if (e->keys.empty()) {
                if (auto f = ab::parse_filter(line, ab::known_option_names())) kept.push_back(std::move(*f));
                ++unkeyed;
            } else {
                keys.push_back(*e->keys.begin());
                ++keyed;
            }
        }
    }
    const double took = bench_ads::seconds_since(t0);
    const long rss1 = bench_ads::rss_kib();
    std::printf("EasyList + EasyPrivacy: %zu keyed, %zu without keys\n", keyed, unkeyed);
    std::printf("parse %.1f ms (target < 200 ms), resident growth %.1f MB, total %.1f MB (target < 30 MB)\n",
                took * 1e3, (rss1 - rss0) / 1024.0, rss1 / 1024.0);
    return 0;
}
