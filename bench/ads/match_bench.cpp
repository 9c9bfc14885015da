// Request-corpus replay over EasyList + EasyPrivacy: construction time and resident memory of the two
// engines, median and p99 µs per request after warm-up on 1 and on 8 threads, and side by side in
// the same run @ghostery/adblocker under Node over the same lists and requests.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/ads/bench_common.hpp"
#include "libs.core/ads/engine.hpp"
#include "libs.core/protocol/target.hpp"

namespace ab = ads::block;

namespace {

std::string with_path(std::string url) {
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const auto end = url.find_first_of("/?#", scheme + 3);
    if (end == std::string::npos) return url + "/";
    if (url[end] != '/') url.insert(end, "/");
    return url;
}

// The request as the ad-block request filter fills it. Types map as on the peer's side: "fetch" is an
// XMLHttpRequest there too; the types neither engine tells apart are left without a type.
ab::request make_request(const std::string& url, const std::string& source, const std::string& type) {
    ab::request r;
    r.url = with_path(url);
    http::uri u;
    if (http::uri_factory::parse(r.url, u)) r.host = u.host;
    r.referer = source == "about:blank" ? "http://" : source;
    if (type == "image") r.content_type = "image/*";
    else if (type == "script") r.content_type = "script";
    else if (type == "stylesheet") r.content_type = "stylesheet";
    else if (type == "xhr" || type == "fetch") r.xmlhttprequest = true;
    else if (type == "subdocument") r.document_hint = true;
    return r;
}

struct engines {
    std::shared_ptr<ab::iengine> easylist, easyprivacy;
    bool match(const ab::request& r) const {
        return !easylist->match(r).list_id.empty() || !easyprivacy->match(r).list_id.empty();
    }
};

struct figures {
    double median = 0, p99 = 0;
    std::size_t blocked = 0;
};

figures replay(const engines& e, const std::vector<ab::request>& reqs, int warm_rounds) {
    for (int w = 0; w < warm_rounds; ++w)
        for (const auto& r : reqs) (void)e.match(r);
    std::vector<double> us(reqs.size());
    figures f;
    for (std::size_t i = 0; i < reqs.size(); ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        const bool b = e.match(reqs[i]);
        us[i] = bench_ads::seconds_since(t0) * 1e6;
        f.blocked += b;
    }
    std::sort(us.begin(), us.end());
    f.median = us[us.size() / 2];
    f.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    return f;
}

// Requests per second with `threads` threads, each replaying the corpus `rounds` times.
double throughput(const engines& e, const std::vector<ab::request>& reqs, int threads, int rounds) {
    std::vector<std::thread> pool;
    const auto t0 = std::chrono::steady_clock::now();
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (int r = 0; r < rounds; ++r)
                for (const auto& q : reqs) (void)e.match(q);
        });
    for (auto& th : pool) th.join();
    return static_cast<double>(reqs.size()) * rounds * threads / bench_ads::seconds_since(t0);
}

}  // namespace

int main() {
    const std::string el = bench_ads::testdata("adblock/easylist/easylist.txt");
    const std::string ep = bench_ads::testdata("adblock/easylist/easyprivacy.txt");
    const std::string rq = bench_ads::testdata("adblock/matching-test-requests.json");
    if (!std::filesystem::exists(el) || !std::filesystem::exists(ep) || !std::filesystem::exists(rq)) {
        std::printf("bench_ads_match: skipped, shared test data not found\n");
        return 0;
    }
    std::vector<ab::request> reqs;
    {
        const boost::json::value doc = boost::json::parse(bench_ads::read_file(rq));
        for (const auto& v : doc.as_array()) {
            const auto& o = v.as_object();
            const std::string url(o.at("url").as_string());
            if (url == "http://" || url == "https://") continue;
            reqs.push_back(make_request(url, std::string(o.at("sourceUrl").as_string()),
                                        std::string(o.at("type").as_string())));
        }
    }
    const long rss0 = bench_ads::rss_kib();
    auto t0 = std::chrono::steady_clock::now();
    engines e{adb::urls::engine_factory({"easylist", el}), adb::urls::engine_factory({"easyprivacy", ep})};
    const double build_s = bench_ads::seconds_since(t0);
    const long rss1 = bench_ads::rss_kib();

    const figures one = replay(e, reqs, 3);
    const long rss2 = bench_ads::rss_kib();
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    const double tp1 = throughput(e, reqs, 1, 5);
    const double tp8 = throughput(e, reqs, 8, 5);

    std::printf("requests %zu\n", reqs.size());
    std::printf("ours: construction of both engines %.1f ms (target <= 300 ms), resident +%.1f MB after "
                "construction, +%.1f MB after warm-up (target <= 30 MiB)\n",
                build_s * 1e3, (rss1 - rss0) / 1024.0, (rss2 - rss0) / 1024.0);
    std::printf("ours: 1 thread median %.3f us, p99 %.3f us (targets 1.5 / 5), blocked %zu of %zu\n", one.median,
                one.p99, one.blocked, reqs.size());
    std::printf("ours: %.0f req/s on 1 thread, %.0f req/s on 8 threads: %.2fx (target >= 6x; %u hardware threads)\n",
                tp1, tp8, tp8 / tp1, hw);

    const std::string script = std::string(OSTRANY_SOURCE_DIR) + "/bench/ads/ghostery_match.mjs";
    const std::string peer_dir = std::string(OSTRANY_SOURCE_DIR) + "/bench/ads/node_modules/@ghostery/adblocker";
    if (!std::filesystem::exists(peer_dir) || std::system("node --version >/dev/null 2>&1") != 0) {
        std::printf("peer: skipped, node or bench/ads/node_modules/@ghostery/adblocker missing "
                    "(scripts/install-deps installs it)\n");
        return 0;
    }
    const std::string cmd = "node '" + script + "' '" + el + "' '" + ep + "' '" + rq + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    char line[256] = {};
    double pm = 0, pp = 0, pparse = 0;
    std::size_t pblocked = 0, pn = 0;
    if (!p || !std::fgets(line, sizeof line, p.get()) ||
        std::sscanf(line, "peer %lf %lf %lf %zu %zu", &pm, &pp, &pparse, &pblocked, &pn) != 5) {
        std::printf("peer: skipped, the Node script gave no figures\n");
        return 0;
    }
    std::printf("peer @ghostery/adblocker: median %.3f us, p99 %.3f us, blocked %zu of %zu, parse %.1f ms\n", pm, pp,
                pblocked, pn, pparse);
    std::printf("ours/peer: median %.2f, p99 %.2f, construction %.2f\n", one.median / pm, one.p99 / pp,
                build_s * 1e3 / pparse);
    return 0;
}
