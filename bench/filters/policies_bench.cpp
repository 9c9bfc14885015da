// Policy selection and the three exclusion detections, in process: 50 policies (subnets, ranges, user
// names, schedules) before the default, which holds 500 domain, 50 URL-pattern, 100 address,
// 20 application and 10 category exclusions and allows bypasses, over a bypass-token engine holding
// 10 000 live grants. A client that no policy holds walks all 50 to the default. Prints the median of a
// selection, of a connection's processor and of the detections of one transaction, and the throughput
// of selection plus detections on 1 and 8 threads. Nothing is asserted.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/load_average.hpp"
#include "bench/support/median.hpp"
#include "bench/support/throughput.hpp"
#include "libs.core/br/gray/engine.hpp"
#include "libs.core/br/policies.hpp"
#include "libs.core/br/processor.hpp"
#include "libs.core/flt/engines.hpp"
#include "libs.core/ldap/library.hpp"
#include "libs.core/protocol/factory.hpp"

namespace ip = utility::ip;

namespace {

ip::address_v4 v4(const std::string& s) {
    ip::address_v4 a;
    ip::convert_v4(s, a);
    return a;
}

std::vector<br::cfg::policy> make_policies() {
    std::vector<br::cfg::policy> out;
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    for (int i = 0; i < 50; ++i) {
        br::cfg::policy p;
        p.name = "policy" + std::to_string(i);
        p.priority = 100 - i;
        switch (i % 4) {
        case 0: p.members.subnets_v4.insert({v4("10." + std::to_string(i) + ".0.0"), 16}); break;
        case 1: p.members.ranges_v4.insert({v4("10.200." + std::to_string(i) + ".1"), v4("10.200." + std::to_string(i) + ".9")}); break;
        case 2:
            p.members.user_names = {"user" + std::to_string(i) + "a", "User" + std::to_string(i) + "B"};
            break;
        default: {
            // Active now, so the members are tried too.
            br::cfg::schedule s;
            s.days.set(static_cast<std::size_t>(tm.tm_wday));
            s.from = br::interval(0, 0);
            s.to = br::interval(23, 59);
            p.schedules = {s};
            p.members.ips_v4.insert(v4("10.201." + std::to_string(i) + ".1"));
        }
        }
        out.push_back(std::move(p));
    }
    br::cfg::policy d;
    d.name = "default";
    auto& x = d.exclusions;
    for (int i = 0; i < 500; ++i)
        x.domains[(i % 2 ? "." : "") + std::string("excluded") + std::to_string(i) + ".example"] = 0x4;
    for (int i = 0; i < 50; ++i) x.request_uris["https?://u" + std::to_string(i) + "\\.example/path/.*"] = 0x4;
    for (int i = 0; i < 40; ++i) x.ips_v4[v4("192.0.2." + std::to_string(i + 1))] = 0x4;
    for (int i = 0; i < 30; ++i)
        x.ranges_v4[{v4("198.51." + std::to_string(i) + ".10"), v4("198.51." + std::to_string(i) + ".20")}] = 0x4;
    for (int i = 0; i < 30; ++i) x.subnets_v4[{v4("203.0." + std::to_string(i) + ".0"), 24}] = 0x4;
    for (int i = 0; i < 20; ++i) x.apps["list" + std::to_string(i) + "/app" + std::to_string(i)] = 0x4;
    for (int i = 0; i < 10; ++i) x.categories[std::int64_t{1} << (40 + i)] = 0x4;
    d.bypass.bypass_allowed = true;
    out.push_back(std::move(d));
    return out;
}

struct transaction {
    std::shared_ptr<br::request> request;
    std::shared_ptr<br::response> response;
};

std::vector<transaction> make_transactions() {
    std::vector<transaction> out;
    for (int i = 0; i < 256; ++i) {
        const std::string host = "www.site" + std::to_string(i) + ".com";
        transaction t;
        t.request = std::make_shared<br::request>();
        http::factory::construct_request("GET http://" + host + "/some/path?q=" + std::to_string(i) +
                                             " HTTP/1.1\r\nHost: " + host + "\r\nReferer: http://www.portal" +
                                             std::to_string(i % 7) + ".com/start\r\nCookie: session=abc\r\n\r\n",
                                         br::proxy_style, t.request);
        t.request->categories = std::int64_t{1} << (i % 30);
        t.request->app = "vendor/app" + std::to_string(i % 5);
        t.response = std::make_shared<br::response>();
        http::factory::construct_response("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n\r\n",
                                          t.response);
        out.push_back(std::move(t));
    }
    return out;
}

}  // namespace

int main() {
    const auto records = make_policies();
    const auto set = br::policies_factory::construct(records, std::make_shared<ldap1::domain>(ldap1::options{}));
    auto engines = std::make_shared<flt::engines>();
    flt::cfg::gray_engine g;
    g.cache_duration = 3600;
    engines->gray = gray::engine_factory::construct(g);
    // 10 000 live grants: 2 500 clients of four hosts each.
    for (int c = 0; c < 2500; ++c)
        for (int h = 0; h < 4; ++h)
            engines->gray->accepts("10.9." + std::to_string(c / 250) + "." + std::to_string(c % 250),
                                   {"granted" + std::to_string(h) + ".example", "", "token", false});
    std::printf("bench_policies: 50 policies before the default, 710 exclusions, 10 000 grants, load average %.2f\n",
                bench::load_average());

    const br::identity walker{"10.250.0.1", ""};
    std::atomic<long> sink{0};
    const double select_ns = bench::median_ns(20000, [&](std::size_t) { sink += set->select(walker).use_count(); });
    std::printf("  select walking all 50 to the default: median %.0f ns (target <= 3000)\n", select_ns);

    const auto compiled = br::compiled_policy_factory::construct(records.back());
    const double make_ns = bench::median_ns(20000, [&](std::size_t) {
        sink += br::policy_factory::construct(compiled, "default").use_count();
    });
    std::printf("  processor: median %.0f ns per connection (target <= 1000)\n", make_ns);

    auto txs = make_transactions();
    const auto processor = br::policy_factory::construct(compiled, "default");
    const network::flow_meta meta{"10.9.0.1", "", "", "", ""};
    const std::vector<std::string> addresses{"93.184.216.34", "2606:2800:220:1::1"};
    auto detections = [&](br::processor& p, const transaction& t) {
        p.detect_request(engines->gray, meta, t.request);
        p.detect_endpoints(*t.request, addresses);
        p.detect_response(*t.request, *t.response);
        return t.request->excludes;
    };
    const double detect_ns = bench::median_ns(txs.size(), [&](std::size_t i) { sink += detections(*processor, txs[i]); });
    std::printf("  the three detections: median %.0f ns per transaction (target <= 1500)\n", detect_ns);

    std::vector<std::size_t> indices(txs.size());
    for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = i;
    // Every thread a client of its own, as connections are.
    std::atomic<int> clients{0};
    auto per_thread = [&](std::size_t i) -> std::size_t {
        thread_local std::vector<transaction> own;
        thread_local network::flow_meta client;
        if (own.empty()) {
            own = make_transactions();
            client.user_ip = "10.9.1." + std::to_string(clients++);
        }
        auto p = std::static_pointer_cast<br::processor>(set->select(walker));
        p->detect_request(engines->gray, client, own[i].request);
        p->detect_endpoints(*own[i].request, addresses);
        p->detect_response(*own[i].request, *own[i].response);
        return own[i].request->excludes + 1;
    };
    const double one = bench::calls_per_second(1, 200, indices, per_thread);
    const unsigned many = std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
    const double eight = bench::calls_per_second(many, 200, indices, per_thread);
    std::printf("  select and detections: 1 thread %.0f/s, %u threads %.0f/s, ratio %.2f (target >= 6 with 8 threads)\n",
                one, many, eight, eight / one);
    return sink.load() < 0 ? 1 : 0;
}
