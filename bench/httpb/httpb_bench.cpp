// Destination rules with 1 000 names, 250 patterns (host, URL, User-Agent) and 1 000 address entries,
// over requests that match nothing, the common case. The peer is the plain form of the same lookup: the
// names, then one RE2::FullMatch per pattern in key order, then the address entries walked in key order.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "bench/support/median.hpp"
#include "libs.core/app/domain_set.hpp"
#include "libs.core/flt/httpb/engine.hpp"

namespace {

namespace ip = utility::ip;

std::string word(std::mt19937& rng, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + rng() % 26);
    return s;
}

flt::proto::rule make_rule(std::mt19937& rng) {
    flt::proto::rule r;
    for (int i = 0; i < 1000; ++i) {
        const auto name = (i % 2 ? "." : "") + word(rng, 6) + std::to_string(i) + (i % 3 ? ".com" : ".net");
        r.domains[name] = name;
    }
    for (int i = 0; i < 84; ++i) {
        const auto w = word(rng, 5);
        const std::string host = "(.*\\.)?" + w + "[0-9]*\\.(com|net|org)";
        const std::string url = "https?://[^/]*/" + w + "/(banner|pixel)[0-9]+\\..*";
        const std::string agent = ".*" + w + "bot/[0-9]+.*";
        r.domains_regex[host] = host;
        r.urls[url] = url;
        if (i < 82) r.useragents[agent] = agent;
    }
    for (int i = 0; i < 1000; ++i) {
        const std::uint32_t a = 0x0B000000u + static_cast<std::uint32_t>(rng() % 0x40000000u);
        const auto text = std::to_string(i);
        switch (i % 6) {
            case 0: r.ips_v4[ip::address_v4(a)] = text; break;
            case 1: r.ranges_v4[{ip::address_v4(a), ip::address_v4(a + rng() % 4096)}] = text; break;
            case 2: r.subnets_v4[{ip::address_v4(a), 8 + static_cast<std::uint32_t>(rng() % 25)}] = text; break;
            default: {
                ip::address_v6::bytes_type b{};
                b[0] = 0x20;
                b[1] = 0x01;
                b[2] = 0x0d;
                b[3] = 0xb8;
                for (std::size_t k = 4; k < 16; ++k) b[k] = static_cast<unsigned char>(rng());
                const ip::address_v6 v6(b);
                if (i % 6 == 3) r.ips_v6[v6] = text;
                else if (i % 6 == 4) {
                    auto c = b;
                    c[15] = 0xff;
                    r.ranges_v6[{v6, ip::address_v6(c)}] = text;
                } else
                    r.subnets_v6[{v6, 32 + static_cast<std::uint32_t>(rng() % 97)}] = text;
            }
        }
    }
    return r;
}

// The plain form of the lookup, as one loop per set in key order.
class peer {
public:
    explicit peer(const flt::proto::rule& r) : rule_(r) {
        for (const auto& [n, t] : r.domains) names_.add(n, t);
        RE2::Options cs, ci;
        cs.set_log_errors(false);
        ci.set_log_errors(false);
        ci.set_case_sensitive(false);
        for (const auto& [p, t] : r.domains_regex) hosts_.emplace_back(std::make_unique<RE2>(p, cs), t);
        for (const auto& [p, t] : r.urls) urls_.emplace_back(std::make_unique<RE2>(p, ci), t);
        for (const auto& [p, t] : r.useragents) agents_.emplace_back(std::make_unique<RE2>(p, ci), t);
    }

    std::string match(const httpb::query& q) const {
        std::string host = q.host;
        for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!host.empty()) {
            if (const auto* e = names_.find(host)) return e->second;
            for (const auto& [re, t] : hosts_)
                if (RE2::FullMatch(host, *re)) return t;
        }
        for (const auto& [re, t] : urls_)
            if (!q.url.empty() && RE2::FullMatch(q.url, *re)) return t;
        for (const auto& [re, t] : agents_)
            if (!q.user_agent.empty() && RE2::FullMatch(q.user_agent, *re)) return t;
        for (const auto& text : q.ipv4) {
            ip::address_v4 a;
            if (!ip::convert_v4(text, a)) continue;
            if (auto it = rule_.ips_v4.find(a); it != rule_.ips_v4.end()) return it->second;
            for (const auto& [range, t] : rule_.ranges_v4)
                if (range.from <= a && a <= range.to) return t;
            for (const auto& [s, t] : rule_.subnets_v4) {
                const auto mask = s.prefix ? ~std::uint32_t{0} << (32 - s.prefix) : 0;
                if ((a.to_uint() & mask) == (s.address.to_uint() & mask)) return t;
            }
        }
        for (const auto& text : q.ipv6) {
            ip::address_v6 a;
            if (!ip::convert_v6(text, a)) continue;
            if (auto it = rule_.ips_v6.find(a); it != rule_.ips_v6.end()) return it->second;
            for (const auto& [range, t] : rule_.ranges_v6)
                if (!(a < range.from) && !(range.to < a)) return t;
            const auto x = a.to_bytes();
            for (const auto& [s, t] : rule_.subnets_v6) {
                const auto y = s.address.to_bytes();
                const auto whole = s.prefix / 8, rest = s.prefix % 8;
                if (!std::equal(x.begin(), x.begin() + whole, y.begin())) continue;
                if (rest && ((x[whole] ^ y[whole]) & (0xFF << (8 - rest)) & 0xFF)) continue;
                return t;
            }
        }
        return {};
    }

private:
    const flt::proto::rule& rule_;
    app::domain_set names_;
    std::vector<std::pair<std::unique_ptr<RE2>, std::string>> hosts_, urls_, agents_;
};

volatile std::size_t sink = 0;

}  // namespace

int main() {
    std::mt19937 rng(109);
    const auto rule = make_rule(rng);
    const auto t0 = std::chrono::steady_clock::now();
    const auto engine = httpb::factory(rule);
    const double build_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    const peer plain(rule);

    std::vector<httpb::query> queries;
    for (int i = 0; i < 512; ++i) {
        httpb::query q;
        q.host = "www." + word(rng, 8) + ".example";
        q.url = "https://" + q.host + "/" + word(rng, 6) + "/index.html?q=" + word(rng, 10);
        q.user_agent = "mozilla/5.0 (x11; linux x86_64) applewebkit/537.36 (khtml, like gecko) chrome/120.0 safari/537.36";
        q.ipv4 = {"203.0.113." + std::to_string(rng() % 256)};
        q.ipv6 = {"2001:db9::" + std::to_string(rng() % 9999)};
        queries.push_back(std::move(q));
    }
    // Both must answer alike (nothing) before anything is timed; this also warms the automata.
    std::size_t differ = 0;
    for (const auto& q : queries) differ += engine->match(q) != plain.match(q) || !engine->match(q).empty();
    if (differ) std::printf("  WARNING: %zu requests answered differently or matched\n", differ);

    const double ours = bench::median_ns(queries.size(), [&](std::size_t i) { sink = sink + (engine->match(queries[i]).size()); }, 21);
    const double loop = bench::median_ns(queries.size(), [&](std::size_t i) { sink = sink + (plain.match(queries[i]).size()); }, 21);
    std::printf("destination rules: %zu names, %zu patterns, %zu address entries (build %.1f ms)\n", rule.domains.size(),
                rule.domains_regex.size() + rule.urls.size() + rule.useragents.size(),
                rule.ips_v4.size() + rule.ranges_v4.size() + rule.subnets_v4.size() + rule.ips_v6.size() +
                    rule.ranges_v6.size() + rule.subnets_v6.size(),
                build_ms);
    std::printf("  request matching nothing: ours %.2f us, one full match per pattern %.2f us, ours/loop %.3f\n", ours / 1000,
                loop / 1000, ours / loop);
    std::printf("  targets: <= 5 us and <= 0.15x the loop\n");
    return 0;
}
