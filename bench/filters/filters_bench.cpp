// The policy work of one keep-alive transaction, in process: the category and application detections
// of the parsed head, the request, endpoint and response scans and the body size, with the engines and
// the policy the daemon would build from the data of bench/filters/gen_data.py, over the requests of the
// ad-block matching corpus. Three policies, one after the other:
//   - categories: ten blocked categories and two 50 000-entry custom lists over a million-row database;
//   - request filters: that, and EasyList + EasyPrivacy, 200 blocked domains, 20 domain, URL and
//     User-Agent patterns each, 100 address rules, application blocks and a full-size geo table;
//   - blocklists: that, and IWF and CTIRU on (10 000 generated entries each), whose own share of the
//     transaction and digests per request are printed apart.
// Prints the median and p99 per transaction, the throughput on 1 and 8 threads, and the cost of a
// connection's processor. Nothing is asserted.
//
// Usage: bench_filters [work folder]   (default: a new folder under /tmp, removed at the end)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_to.hpp>

#include "bench/support/machine.hpp"
#include "bench/support/median.hpp"
#include "bench/support/request_corpus.hpp"
#include "bench/support/throughput.hpp"
#include "libs.core/app/engine.hpp"
#include "libs.core/blacklist/blacklist.hpp"
#include "libs.core/br/processor.hpp"
#include "libs.core/cats/detector.hpp"
#include "libs.core/flt/engines.hpp"
#include "libs.core/flt/engines_config.hpp"
#include "libs.core/flt/list_filters.hpp"
#include "libs.core/flt/request_host.hpp"
#include "libs.core/protocol/canonical.hpp"
#include "libs.core/protocol/factory.hpp"
#include "libs.core/protocol/target.hpp"
#include "libs/blogic_config_factory/policy.hpp"
#include "libs/kernel_app/construct.hpp"

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

// One transaction's inputs; the scans write into the request and response as the session's would.
struct transaction {
    std::shared_ptr<br::request> request;
    std::shared_ptr<br::response> response;
};

std::vector<transaction> make_transactions(const std::vector<std::string>& heads) {
    std::vector<transaction> out;
    for (const auto& head : heads) {
        transaction t;
        t.request = std::make_shared<br::request>();
        try {
            http::factory::construct_request(head, br::proxy_style, t.request);
        } catch (const std::exception&) {
            continue;
        }
        t.response = std::make_shared<br::response>();
        http::factory::construct_response("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5\r\n\r\n",
                                          t.response);
        out.push_back(std::move(t));
    }
    return out;
}

struct setup {
    std::shared_ptr<flt::engines> engines;
    std::shared_ptr<const br::compiled_policy> policy;
};

// Runs everything the session asks of the policy for one transaction; answers whether it was blocked.
bool run(const setup& s, br::policy& p, const transaction& t, br::timings& timings) {
    static const std::vector<std::string> addresses{"127.0.0.1"};
    static const network::flow_meta meta{"10.0.0.1", "", "", "", "127.0.0.1"};
    auto& r = *t.request;
    const auto host = flt::request_host(r);
    r.categories = static_cast<std::int64_t>(s.engines->categories->detect(host, cats::source::all));
    if (s.engines->apps) {
        app::query q;
        q.host = host;
        r.app = s.engines->apps->detect(q).app;
    }
    r.verdict = p.scan_request_headers(s.engines, meta, t.request, timings);
    if (r.verdict.is_blocked()) return true;
    r.verdict = p.scan_request_endpoints(s.engines, meta, t.request, addresses, timings);
    if (r.verdict.is_blocked()) return true;
    t.response->buffer_limit = p.wanted_body_size(t.request, t.response);
    t.response->verdict = p.scan_response(s.engines, meta, t.request, t.response, 1, timings);
    return t.response->verdict.is_blocked();
}

struct stats {
    double median = 0, p99 = 0;
    std::size_t blocked = 0;
};

// Each transaction timed alone, `rounds` times over.
stats measure(const setup& s, br::policy& p, const std::vector<transaction>& txs, int rounds) {
    br::timings timings;
    stats out;
    for (const auto& t : txs) out.blocked += run(s, p, t, timings);
    std::vector<double> ns;
    ns.reserve(txs.size() * rounds);
    for (int round = 0; round < rounds; ++round)
        for (const auto& t : txs) {
            const auto a = clock_type::now();
            run(s, p, t, timings);
            ns.push_back(std::chrono::duration<double, std::nano>(clock_type::now() - a).count());
        }
    std::sort(ns.begin(), ns.end());
    out.median = ns[ns.size() / 2];
    out.p99 = ns[ns.size() * 99 / 100];
    return out;
}

// Every thread its own connection (processor) and its own copies of the requests.
double throughput(const setup& s, const std::vector<std::string>& heads, std::size_t count, unsigned threads) {
    std::vector<std::size_t> indices(count);
    for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = i;
    auto per_thread = [&](std::size_t i) -> std::size_t {
        thread_local std::shared_ptr<const br::compiled_policy> of;
        thread_local std::shared_ptr<br::policy> p;
        thread_local std::vector<transaction> own;
        thread_local br::timings t;
        if (of != s.policy) {
            of = s.policy;
            p = br::policy_factory::construct(s.policy, "default");
            own = make_transactions(heads);
        }
        return run(s, *p, own[i % own.size()], t) ? 1 : 0;
    };
    return bench::calls_per_second(threads, 10, indices, per_thread);
}

// The request-filter members of the generated summary, written into the default policy.
void write_policy_rules(const fs::path& etc, const boost::json::object& rules) {
    auto doc = boost::json::parse(bench::read_file(etc / "policies.json"));
    for (auto& p : doc.as_array()) {
        auto& o = p.as_object();
        if (o.contains("name") && o.at("name").is_string() && o.at("name").as_string() != "default") continue;
        auto& r = o["rules"].as_object();
        for (const auto& [key, value] : rules) r[key] = value;
    }
    std::ofstream(etc / "policies.json") << boost::json::serialize(doc);
}

// Digests one lookup of `url` computes: one per listed length the text reaches.
std::size_t digests_of(const std::set<std::int32_t>& lengths, std::size_t size) {
    return static_cast<std::size_t>(
        std::distance(lengths.begin(), lengths.upper_bound(static_cast<std::int32_t>(size))));
}

}  // namespace

int main(int argc, char** argv) {
    const bool own_work = argc < 2;
    const fs::path work = own_work ? fs::temp_directory_path() / ("bench_filters_" + std::to_string(::getpid()))
                                   : fs::path(argv[1]);
    const fs::path source = OSTRANY_SOURCE_DIR;
    const fs::path etc = work / "etc", var = work / "var";
    const auto t0 = clock_type::now();
    const auto generated = [&] {
        if (!fs::exists(var / "bench_filters.json")) return false;
        return boost::json::parse(bench::read_file(var / "bench_filters.json")).as_object().contains("rules");
    };
    if (!generated()) {
        fs::create_directories(work);
        fs::copy(source / "src.res/opt/ostrany/etc", etc, fs::copy_options::recursive | fs::copy_options::skip_existing);
        fs::create_directories(var / "temp");
        if (fs::exists(source / "src.res/opt/ostrany/var/spool"))
            fs::copy(source / "src.res/opt/ostrany/var/spool", var / "spool",
                     fs::copy_options::recursive | fs::copy_options::skip_existing);
        const auto cmd = "python3 '" + (source / "bench/filters/gen_data.py").string() + "' --var '" + var.string() +
                         "' --etc '" + etc.string() + "' --request-filters > /dev/null";
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "skip: the data generator failed (%s)\n", cmd.c_str());
            return 0;
        }
    }
    const double generate_s = std::chrono::duration<double>(clock_type::now() - t0).count();
    const auto summary = boost::json::parse(bench::read_file(var / "bench_filters.json")).as_object();
    write_policy_rules(etc, summary.at("rules").as_object());

    // The policy: the default, blocking the ten categories and both custom lists, with the request
    // filters' members; the engines are built for it with the blocklists on.
    auto records = br::cfg::factory::construct(etc.string(), var.string());
    for (auto& r : records) {
        if (!br::cfg::is_default(r)) continue;
        r.rules.cats.blocked_categories = boost::json::value_to<std::uint64_t>(summary.at("blocked_mask"));
        for (const auto& list : summary.at("custom").as_array())
            r.rules.custom.insert(std::string(list.as_object().at("id").as_string()));
        r.rules.iwf = r.rules.ctiru = true;
    }

    const auto b0 = clock_type::now();
    // As the daemon builds a generation: the engines the policies use, then the policies.
    auto config = flt::cfg::factory::load(etc.string(), var.string());
    kernel_app::prune_engines_config(config, records);
    br::cfg::policy with_lists;
    for (const auto& r : records)
        if (br::cfg::is_default(r)) with_lists = r;
    const auto engines = flt::engines_factory::construct_all(config);
    const double build_s = std::chrono::duration<double>(clock_type::now() - b0).count();
    br::cfg::policy all = with_lists;
    all.rules.iwf = all.rules.ctiru = false;
    br::cfg::policy categories = all;
    categories.rules.ads.clear();
    categories.rules.privacy.clear();
    categories.rules.proto = flt::proto::rule{};
    categories.rules.geoip.clear();
    categories.rules.apps.clear();

    const auto heads = bench::corpus_heads(OSTRANY_TESTDATA_DIR "/adblock/matching-test-requests.json");
    auto txs = make_transactions(heads);
    std::printf("bench_filters: %zu transactions, data %.1f s, engines build %.1f s, load average %.2f\n", txs.size(),
                generate_s, build_s, bench::load_average());

    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const unsigned many = std::min(8u, cores);
    struct variant {
        const char* name;
        const br::cfg::policy* record;
        const char* targets;
    };
    const variant variants[] = {
        {"categories and custom lists", &categories, "(targets <= 2000 and <= 10000)"},
        {"all request filters", &all, "(targets <= 5000 and <= 25000)"},
        {"all request filters, IWF and CTIRU on", &with_lists, "(targets <= 5000 and <= 25000)"},
    };
    std::vector<stats> results;
    setup s;
    s.engines = engines;
    for (const auto& v : variants) {
        s.policy = br::compiled_policy_factory::construct(*v.record);
        auto processor = br::policy_factory::construct(s.policy, "default");
        const auto r = measure(s, *processor, txs, 20);
        results.push_back(r);
        std::printf("  %s: blocked %zu of %zu; transaction median %.0f ns, p99 %.0f ns %s\n", v.name, r.blocked,
                    txs.size(), r.median, r.p99, v.targets);
        if (v.record == &categories) continue;
        const double one = throughput(s, heads, txs.size(), 1);
        const double eight = throughput(s, heads, txs.size(), many);
        std::printf("    throughput: 1 thread %.0f/s, %u threads %.0f/s, ratio %.2f (target >= 6 with 8 threads)\n", one,
                    many, eight, eight / one);
    }

    // Where the time of the request filters goes: the detections alone, then the scans alone.
    s.policy = br::compiled_policy_factory::construct(all);
    auto processor = br::policy_factory::construct(s.policy, "default");
    br::timings timings;
    std::vector<double> detect_ns, scan_ns;
    for (int round = 0; round < 5; ++round)
        for (const auto& t : txs) {
            auto& r = *t.request;
            const auto a = clock_type::now();
            const auto host = flt::request_host(r);
            r.categories = static_cast<std::int64_t>(s.engines->categories->detect(host, cats::source::all));
            if (s.engines->apps) {
                app::query q;
                q.host = host;
                r.app = s.engines->apps->detect(q).app;
            }
            const auto b = clock_type::now();
            static const std::vector<std::string> addresses{"127.0.0.1"};
            static const network::flow_meta meta{"10.0.0.1", "", "", "", "127.0.0.1"};
            processor->scan_request_headers(s.engines, meta, t.request, timings);
            processor->scan_request_endpoints(s.engines, meta, t.request, addresses, timings);
            t.response->buffer_limit = processor->wanted_body_size(t.request, t.response);
            processor->scan_response(s.engines, meta, t.request, t.response, 1, timings);
            const auto c = clock_type::now();
            detect_ns.push_back(std::chrono::duration<double, std::nano>(b - a).count());
            scan_ns.push_back(std::chrono::duration<double, std::nano>(c - b).count());
        }
    std::sort(detect_ns.begin(), detect_ns.end());
    std::sort(scan_ns.begin(), scan_ns.end());
    std::printf("  all request filters, of which: detections median %.0f ns, p99 %.0f ns; scans and body size median "
                "%.0f ns, p99 %.0f ns\n",
                detect_ns[detect_ns.size() / 2], detect_ns[detect_ns.size() * 99 / 100], scan_ns[scan_ns.size() / 2],
                scan_ns[scan_ns.size() * 99 / 100]);

    // The blocklists apart: both filters' checks per request, and the digests their lookups compute.
    {
        const auto iwf = flt::blt::factory(flt::filter_iwf, true);
        const auto ctiru = flt::blt::factory(flt::filter_ctiru, true);
        const flt::scan_context context;
        std::set<std::int32_t> lengths[2];
        for (int k = 0; k < 2; ++k) {
            const auto loader = blacklist::loader_factory::construct(k ? config.ctiru : config.iwf);
            blacklist::digest_table digests;
            loader->load_digests(digests);  // reads the length tables too
            loader->copy_lengths(lengths[k]);
        }
        std::vector<double> ns;
        std::size_t digests[2] = {0, 0}, hits = 0;
        for (int round = 0; round < 20; ++round)
            for (const auto& t : txs) {
                const auto a = clock_type::now();
                const auto v1 = iwf->check_request(s.engines, context, t.request);
                const auto v2 = ctiru->check_request(s.engines, context, t.request);
                ns.push_back(std::chrono::duration<double, std::nano>(clock_type::now() - a).count());
                if (round) continue;
                hits += (v1.action == flt::action::block) + (v2.action == flt::action::block);
                const auto url = http::get_full_url(t.request);
                auto second = http::request_view(*t.request)->url;
                if (second == url) second.clear();
                for (int k = 0; k < 2; ++k) {
                    digests[k] += digests_of(lengths[k], url.size());
                    if (!second.empty() && (k ? v2 : v1).action != flt::action::block)
                        digests[k] += digests_of(lengths[k], second.size());
                }
            }
        std::sort(ns.begin(), ns.end());
        const double median = ns[ns.size() / 2];
        std::printf("  IWF and CTIRU apart: %zu and %zu listed lengths, %zu blocks; both checks median %.0f ns, p99 %.0f "
                    "ns per request (%.0f %% of the transaction's median; blocklist target <= 8000 ns per lookup); "
                    "digests per request: IWF %.1f, CTIRU %.1f\n",
                    lengths[0].size(), lengths[1].size(), hits, median, ns[ns.size() * 99 / 100],
                    100.0 * median / results[2].median, double(digests[0]) / txs.size(),
                    double(digests[1]) / txs.size());
    }

    // A connection's share: its processor over the shared holders.
    std::atomic<long> sink{0};
    const double make_ns = bench::median_ns(20000, [&](std::size_t) {
        auto p = br::policy_factory::construct(s.policy, "default");
        sink += p.use_count();
    });
    std::printf("  processor: %.0f ns per connection (target <= 1000)\n", make_ns);

    if (own_work) {
        s = {};
        std::error_code ec;
        fs::remove_all(work, ec);
    }
    return sink.load() < 0 ? 1 : 0;
}
