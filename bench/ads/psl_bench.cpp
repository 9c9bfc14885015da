// Registrable-domain look-ups per second: our public-suffix tree against libpsl's
// psl_registrable_domain, over the hosts of the request dataset, in one run.
#include <libpsl.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <cstring>
#include <string>
#include <vector>

#include "bench/ads/bench_common.hpp"
#include "libs.core/ads/tlds.hpp"

namespace {

std::string host_of(std::string_view url) {
    auto p = url.find("://");
    if (p == std::string_view::npos) return {};
    url.remove_prefix(p + 3);
    url = url.substr(0, url.find_first_of("/?#"));
    if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
    url = url.substr(0, url.find(':'));
    std::string h(url);
    for (char& c : h)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return h;
}

}  // namespace

int main() {
    const std::string json = bench_ads::read_file(bench_ads::testdata("adblock/matching-test-requests.json"));
    if (json.empty()) {
        std::printf("bench_ads_psl: skipped, shared test data not found\n");
        return 0;
    }
    std::vector<std::string> hosts;
    const boost::json::value doc = boost::json::parse(json);
    for (const auto& v : doc.as_array()) {
        const auto& o = v.as_object();
        for (const char* key : {"url", "sourceUrl"}) {
            auto h = host_of(std::string(o.at(key).as_string()));
            if (!h.empty()) hosts.push_back(std::move(h));
        }
    }
    const char* list = "/usr/share/publicsuffix/public_suffix_list.dat";
    psl_ctx_t* psl = psl_load_file(list);
    if (!psl) {
        std::printf("bench_ads_psl: skipped, libpsl cannot load %s\n", list);
        return 0;
    }
    auto tree = tlds::tlds();

    std::size_t differ = 0;
    std::string out;
    for (const auto& h : hosts) {
        out.clear();
        tree->registered_domain(h, out);
        const char* p = psl_registrable_domain(psl, h.c_str());
        if (out != (p ? p : "")) ++differ;
    }

    const int rounds = 50;
    std::size_t sink = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r)
        for (const auto& h : hosts) {
            tree->registered_domain(h, out);
            sink += out.size();
        }
    const double ours = bench_ads::seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r)
        for (const auto& h : hosts) {
            const char* p = psl_registrable_domain(psl, h.c_str());
            sink += p ? std::strlen(p) : 0;
        }
    const double peer = bench_ads::seconds_since(t0);
    const double n = static_cast<double>(hosts.size()) * rounds;
    std::printf("registered_domain over %zu hosts x %d (results differing from libpsl: %zu, sink %zu)\n",
                hosts.size(), rounds, differ, sink % 10);
    std::printf("ours   %.3f us/lookup  %.0f lookups/s\n", ours / n * 1e6, n / ours);
    std::printf("libpsl %.3f us/lookup  %.0f lookups/s\n", peer / n * 1e6, n / peer);
    std::printf("ours/peer time ratio %.2f (target <= 1.00, and < 0.5 us per lookup)\n", ours / peer);
    psl_free(psl);
    return 0;
}
