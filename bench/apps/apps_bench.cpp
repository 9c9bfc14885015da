// Application detection over 5 000 applications with 5 domain patterns each and 2 000 networks over
// every prefix length. Hosts (found and not found) are compared with an exact-then-suffix walk over a
// std::unordered_map of the same patterns; addresses are timed with every prefix length present.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/support/median.hpp"
#include "libs.core/app/domain_set.hpp"
#include "libs.core/app/engine.hpp"
#include "libs.core/app/loader.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int applications = 5000;
constexpr int networks = 2000;

std::string word(std::mt19937& rng, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + rng() % 26);
    return s;
}

struct data {
    std::vector<std::vector<std::string>> domains;  // per application
    std::vector<std::vector<std::string>> nets;
};

data make_data(std::mt19937& rng) {
    data d;
    d.domains.resize(applications);
    d.nets.resize(applications);
    static const char* tlds[] = {".com", ".net", ".org", ".io", ".co.uk", ".de"};
    for (int i = 0; i < applications; ++i) {
        const auto base = word(rng, 5 + rng() % 6) + std::to_string(i);
        d.domains[i] = {base + tlds[i % 6], "." + base + "-cdn" + tlds[(i + 1) % 6], "api." + base + ".cloud",
                        ".static." + base + tlds[(i + 2) % 6], "." + word(rng, 4) + base + ".app"};
    }
    // Networks over prefix lengths 1..32 (a /0 network would answer every address at the first step).
    for (int i = 0; i < networks; ++i) {
        const std::uint32_t prefix = 1 + static_cast<std::uint32_t>(i % 32);
        const std::uint32_t a = static_cast<std::uint32_t>(rng()) | 0x80000000u;  // keep 0.x.x.x free
        d.nets[i % applications].push_back(std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
                                           std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255) + "/" +
                                           std::to_string(prefix));
    }
    return d;
}

std::string quoted(const std::vector<std::string>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ",\"" : "\"") + v[i] + "\"";
    return out + "]";
}

std::string write_list(const fs::path& root, const data& d) {
    const auto folder = root / "bench";
    fs::create_directories(folder);
    std::ofstream out(folder / "apps.json", std::ios::binary);
    out << "[";
    for (int i = 0; i < applications; ++i) {
        out << (i ? "," : "") << R"({"id":"app)" << i << R"(","priority":1,"name":"n","description":"","url":"",)"
            << R"("detection":{"domains":)" << quoted(d.domains[i]) << R"(,"networks":)" << quoted(d.nets[i])
            << R"(,"contents":{"method":[],"content_type":[],"cookie":[],"user-agent":[]}}})";
    }
    out << "]";
    return folder.string();
}

// The peer: the same patterns in std::unordered_map<std::string, std::string>, exact name first, then the
// suffixes from the shortest.
class peer_set {
public:
    void add(std::string p, const std::string& v) {
        for (auto& c : p) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (p.empty()) return;
        if (p[0] == '.') {
            if (p.size() > 1) suffixes_.emplace(p, v);
            if (p.find('.', 1) != std::string::npos) exact_.emplace(p.substr(1), v);
        } else {
            exact_.emplace(p, v);
        }
    }
    const std::string* find(const std::string& host) const {
        std::string h = host;
        for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (auto it = exact_.find(h); it != exact_.end()) return &it->second;
        for (auto dot = h.rfind('.'); dot != std::string::npos; dot = dot ? h.rfind('.', dot - 1) : std::string::npos) {
            if (auto it = suffixes_.find(h.substr(dot)); it != suffixes_.end()) return &it->second;
            if (dot < 2) break;
        }
        return nullptr;
    }

private:
    std::unordered_map<std::string, std::string> exact_, suffixes_;
};

volatile std::size_t sink = 0;

}  // namespace

int main() {
    std::mt19937 rng(7);
    const auto d = make_data(rng);
    const auto root = fs::temp_directory_path() / ("ostrany-bench-apps-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const auto folder = write_list(root, d);
    const auto t0 = std::chrono::steady_clock::now();
    const auto engine = apps::factory(app::multi_loader_factory::construct({folder}));
    const double build_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    fs::remove_all(root);

    app::domain_set set;
    peer_set peer;
    for (int i = 0; i < applications; ++i)
        for (const auto& p : d.domains[i]) {
            if (!set.find(p)) set.add(p, "bench/app" + std::to_string(i));
            peer.add(p, "bench/app" + std::to_string(i));
        }

    std::vector<std::string> found, missing;
    for (int i = 0; i < 4096; ++i) {
        const auto& ds = d.domains[rng() % applications];
        const auto& p = ds[rng() % ds.size()];
        found.push_back(p[0] == '.' ? "www" + p : p);
        missing.push_back(word(rng, 6) + "." + word(rng, 8) + (i % 2 ? ".com" : ".example.org"));
    }
    std::vector<app::query> found_q, missing_q;
    for (const auto& h : found) found_q.push_back({h, {}});
    for (const auto& h : missing) missing_q.push_back({h, {}});

    std::printf("application detection: %d applications x 5 domain patterns, %d networks (build %.0f ms)\n",
                applications, networks, build_ms);
    for (const auto& [label, hosts, queries] :
         {std::tuple{"found", &found, &found_q}, std::tuple{"not found", &missing, &missing_q}}) {
        const auto n = hosts->size();
        const double ours = bench::median_ns(n, [&](std::size_t i) { sink = sink + (engine->detect((*queries)[i]).app.size()); });
        const double ours_set = bench::median_ns(n, [&](std::size_t i) { sink = sink + (set.find((*hosts)[i]) != nullptr); });
        const double theirs = bench::median_ns(n, [&](std::size_t i) { sink = sink + (peer.find((*hosts)[i]) != nullptr); });
        std::printf("  host %-9s  detect %6.0f ns  domain_set %6.0f ns  unordered_map walk %6.0f ns  ours/peer %.2f (detect %.2f)\n",
                    label, ours, ours_set, theirs, ours_set / theirs, ours / theirs);
    }

    // Addresses: listed ones (answered at the first length that covers them), and ones below 128.0.0.0,
    // which no network covers, so every prefix length is tried.
    std::vector<app::query> deep, none;
    for (int i = 0; i < 1024; ++i) {
        const auto& nets = d.nets[static_cast<std::size_t>(31 + 32 * (rng() % (networks / 32 - 1)))];
        const auto net = nets.empty() ? std::string("128.0.0.1/32") : nets.front();
        deep.push_back({"", {net.substr(0, net.find('/'))}});
        none.push_back({"", {std::to_string(rng() % 100) + "." + std::to_string(rng() % 256) + ".0.1"}});
    }
    const double deep_ns = bench::median_ns(deep.size(), [&](std::size_t i) { sink = sink + (engine->detect(deep[i]).app.size()); });
    const double none_ns = bench::median_ns(none.size(), [&](std::size_t i) { sink = sink + (engine->detect(none[i]).app.size()); });
    std::printf("  IPv4 address, prefix lengths 1..32 present: found %.0f ns, not found (all tried) %.0f ns\n", deep_ns,
                none_ns);
    std::printf("  targets: host <= 500 ns and <= 1.5x the peer; address <= 1000 ns\n");
    return 0;
}
