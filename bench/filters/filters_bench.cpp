// The policy work of one keep-alive transaction, in process: the category and application detections
// of the parsed head, the request, endpoint and response scans and the body size, with the engines and
// the policy the daemon would build from a generated million-row category database and two 50 000-entry
// custom lists (bench/filters/gen_data.py), a policy blocking ten categories and both lists, and the
// requests of the ad-block matching corpus. Prints the median and p99 per transaction, the throughput
// on 1 and 8 threads, and the cost of a connection's processor. Nothing is asserted.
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "bench/support/machine.hpp"
#include "bench/support/median.hpp"
#include "bench/support/request_corpus.hpp"
#include "bench/support/throughput.hpp"
#include "libs.core/app/engine.hpp"
#include "libs.core/br/processor.hpp"
#include "libs.core/cats/detector.hpp"
#include "libs.core/flt/engines.hpp"
#include "libs.core/flt/engines_config.hpp"
#include "libs.core/flt/request_host.hpp"
#include "libs.core/protocol/factory.hpp"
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

}  // namespace

int main(int argc, char** argv) {
    const bool own_work = argc < 2;
    const fs::path work = own_work ? fs::temp_directory_path() / ("bench_filters_" + std::to_string(::getpid()))
                                   : fs::path(argv[1]);
    const fs::path source = OSTRANY_SOURCE_DIR;
    const fs::path etc = work / "etc", var = work / "var";
    const auto t0 = clock_type::now();
    if (!fs::exists(var / "bench_filters.json")) {
        fs::create_directories(work);
        fs::copy(source / "src.res/opt/ostrany/etc", etc, fs::copy_options::recursive | fs::copy_options::skip_existing);
        fs::create_directories(var / "temp");
        if (fs::exists(source / "src.res/opt/ostrany/var/spool"))
            fs::copy(source / "src.res/opt/ostrany/var/spool", var / "spool",
                     fs::copy_options::recursive | fs::copy_options::skip_existing);
        const auto cmd = "python3 '" + (source / "bench/filters/gen_data.py").string() + "' --var '" + var.string() +
                         "' --etc '" + etc.string() + "' > /dev/null";
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "skip: the data generator failed (%s)\n", cmd.c_str());
            return 0;
        }
    }
    const double generate_s = std::chrono::duration<double>(clock_type::now() - t0).count();
    const auto summary = boost::json::parse(bench::read_file(var / "bench_filters.json")).as_object();

    // The policy: the shipped default, blocking the ten categories and both custom lists.
    auto records = br::cfg::factory::construct(etc.string(), var.string());
    for (auto& r : records) {
        if (!br::cfg::policy::is_default(r)) continue;
        r.rules.cats.blocked_categories = boost::json::value_to<std::uint64_t>(summary.at("blocked_mask"));
        for (const auto& list : summary.at("custom").as_array())
            r.rules.custom.insert(std::string(list.as_object().at("id").as_string()));
    }

    setup s;
    const auto b0 = clock_type::now();
    // As the daemon builds a generation: the engines the policies use, then the policies.
    auto config = flt::cfg::factory::load(etc.string(), var.string());
    kernel_app::prune_engines_config(config, records);
    br::cfg::policy record;
    for (const auto& r : records)
        if (br::cfg::policy::is_default(r)) record = r;
    s.engines = flt::engines_factory::construct_all(config);
    const double build_s = std::chrono::duration<double>(clock_type::now() - b0).count();
    s.policy = br::compiled_policy_factory::construct(record);

    const auto heads = bench::corpus_heads(OSTRANY_TESTDATA_DIR "/adblock/matching-test-requests.json");
    auto txs = make_transactions(heads);
    std::printf("bench_filters: %zu transactions, data %.1f s, engines build %.1f s, load average %.2f\n", txs.size(),
                generate_s, build_s, bench::load_average());

    auto processor = br::policy_factory::construct(s.policy, "default");
    br::timings timings;
    std::size_t blocked = 0;
    for (const auto& t : txs) blocked += run(s, *processor, t, timings);
    std::printf("  blocked %zu of %zu (ten categories, two lists)\n", blocked, txs.size());

    // Per transaction, each timed alone.
    std::vector<double> ns;
    ns.reserve(txs.size() * 20);
    for (int round = 0; round < 20; ++round)
        for (const auto& t : txs) {
            const auto a = clock_type::now();
            run(s, *processor, t, timings);
            ns.push_back(std::chrono::duration<double, std::nano>(clock_type::now() - a).count());
        }
    std::sort(ns.begin(), ns.end());
    const double median = ns[ns.size() / 2], p99 = ns[ns.size() * 99 / 100];
    std::printf("  transaction: median %.0f ns (target <= 2000), p99 %.0f ns (target <= 10000)\n", median, p99);

    // Where the time goes: the detections alone, then the scans alone.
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
    std::printf("  of which: detections median %.0f ns, p99 %.0f ns; scans and body size median %.0f ns, p99 %.0f ns\n",
                detect_ns[detect_ns.size() / 2], detect_ns[detect_ns.size() * 99 / 100], scan_ns[scan_ns.size() / 2],
                scan_ns[scan_ns.size() * 99 / 100]);

    // Throughput: every thread its own connection (processor) and its own copies of the requests.
    std::vector<std::size_t> indices(txs.size());
    for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = i;
    auto per_thread = [&](std::size_t i) -> std::size_t {
        thread_local std::shared_ptr<br::policy> p;
        thread_local std::vector<transaction> own;
        thread_local br::timings t;
        if (!p) {
            p = br::policy_factory::construct(s.policy, "default");
            own = make_transactions(heads);
        }
        return run(s, *p, own[i % own.size()], t) ? 1 : 0;
    };
    const double one = bench::calls_per_second(1, 10, indices, per_thread);
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const unsigned many = std::min(8u, cores);
    const double eight = bench::calls_per_second(many, 10, indices, per_thread);
    std::printf("  throughput: 1 thread %.0f/s, %u threads %.0f/s, ratio %.2f (target >= 6 with 8 threads)\n", one,
                many, eight, eight / one);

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
