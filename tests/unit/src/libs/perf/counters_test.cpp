#include <chrono>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "libs.core/flt/counters/counters.hpp"
#include "libs/perf/counters.hpp"
#include "platform/perf.hpp"
#include "tests/unit/support/error_of.hpp"
#include "tests/unit/support/perf_values.hpp"

namespace fs = std::filesystem;
using ostrany::test::current_perf_values;
using ostrany::test::error_of;
using ostrany::test::perf_values;

namespace {

const std::string S = "Ostrany - Sessions";
const std::string CA = "Ostrany - Certification Authority";
const std::string DNS = "Ostrany - DNS";
const std::string C = "Ostrany - Client";
const std::string O = "Ostrany - Origin";
const std::string A = "Ostrany - Authentication";
const std::string F = "Ostrany - Filters";

// The counters that changed between two listings, with their change.
perf_values changes(const perf_values& before, const perf_values& after) {
    perf_values out;
    for (const auto& [key, v] : after) {
        const auto it = before.find(key);
        const std::uint64_t old = it == before.end() ? 0 : it->second;
        if (v != old) out[key] = v - old;
    }
    return out;
}

TEST(Counters, SecondCreateFailsUntilTheFirstIsReleased) {
    auto first = perf::counters_factory::create();
    EXPECT_EQ(error_of([] { perf::counters_factory::create(); }),
              "perf::counters_factory::create - counter set instances are already created, second create not possible");
    first.reset();
    EXPECT_NE(perf::counters_factory::create(), nullptr);
}

TEST(Counters, SevenSetsWithTheirTotalInstanceAndCounterNames) {
    auto c = perf::counters_factory::create();
    const std::string text = perf::process_provider().render();
    const auto values = ostrany::test::parse_perf_text(text);
    const std::pair<std::string, std::uint32_t> sizes[] = {{S, 8}, {CA, 8}, {DNS, 8}, {C, 16}, {O, 25}, {A, 4}, {F, 154}};
    std::size_t published = 0;
    for (const auto& [set, n] : sizes) {
        for (std::uint32_t id = 1; id <= n + 1; ++id) {
            const bool expected = id <= n;
            EXPECT_EQ(values.count({set, id}), expected ? 1u : 0u) << set << " " << id;
            published += expected ? 1 : 0;
        }
        EXPECT_EQ(values.at({set, 1}), 0u) << set;
    }
    EXPECT_EQ(values.size(), published);
    // A few ids by name: the order of the tables decides every id after them. Counts that only grow are
    // counters named ..._total, values of the moment gauges; no word of the set repeats in a name.
    const char* lines[] = {
        "# Ostrany - Sessions {4CB8AE7C-B62F-4D68-BA6E-BE8AE930776B}: Performance Counters of Ostrany Application\n",
        "# Ostrany - Filters {D61CC2CF-3C1C-4368-9BEE-58C6BB042B99}: Counters of various filtering modules of Ostrany\n",
        "# TYPE ostrany_sessions_created_total counter\n",
        "# TYPE ostrany_sessions_active gauge\n",
        "ostrany_sessions_accepted_and_dropped_proxy_connections_client_limits_exceeded_total{instance=\"Total\",counter_id=\"7\"} 0\n",
        "ostrany_sessions_transactions_lost_from_the_access_log_total{instance=\"Total\",counter_id=\"8\"} 0\n",
        "# TYPE ostrany_certification_authority_certificates_faked_cache_size gauge\n",
        "ostrany_certification_authority_certificates_faked_cache_size{instance=\"Total\",counter_id=\"8\"} 0\n",
        "ostrany_certification_authority_certificate_imitation_time_microseconds_total{instance=\"Total\",counter_id=\"2\",unit=\"microseconds\"} 0\n",
        "ostrany_certification_authority_certificate_imitation_operations_total{instance=\"Total\",counter_id=\"3\"} 0\n",
        "ostrany_dns_cache_size{instance=\"Total\",counter_id=\"6\"} 0\n",
        "ostrany_dns_request_total{instance=\"Total\",counter_id=\"1\"} 0\n",
        "# TYPE ostrany_client_requests_total counter\n",
        "ostrany_client_request_errors_total{instance=\"Total\",counter_id=\"8\"} 0\n",
        "ostrany_client_bytes_read_total{instance=\"Total\",counter_id=\"10\"} 0\n",
        "ostrany_origin_responses_streamed_partial_total{instance=\"Total\",counter_id=\"21\"} 0\n",
        "# TYPE ostrany_origin_connections_secure_active gauge\n",
        "ostrany_authentication_negotiate_ntlm_total{instance=\"Total\",counter_id=\"4\"} 0\n",
        "ostrany_filters_adblock_total{instance=\"Total\",counter_id=\"1\"} 0\n",
        "ostrany_filters_geoip_total{instance=\"Total\",counter_id=\"120\"} 0\n",
        "ostrany_filters_geoip_scan_time_microseconds_total{instance=\"Total\",counter_id=\"125\",unit=\"microseconds\"} 0\n",
        "ostrany_filters_html_scan_operations_total{instance=\"Total\",counter_id=\"154\"} 0\n",
        // The per-second counters under names of their own, beside the counts they run with.
        "# counter 2 \"Sessions Created Per Second\"\n# TYPE ostrany_sessions_created_per_second_total counter\n",
        "ostrany_client_bytes_written_per_second_total{instance=\"Total\",counter_id=\"13\"} 0\n",
        "ostrany_origin_connections_secure_per_second_total{instance=\"Total\",counter_id=\"9\"} 0\n",
        "# counter 5 \"AdBlock Scans Per Second\"\n",
        "ostrany_filters_adblock_scans_per_second_total{instance=\"Total\",counter_id=\"5\"} 0\n",
        "# HELP ostrany_client_throttle_delay_microseconds_total Average time that a write to client was delayed to throttle "
        "bandwidth (ms)\n",
    };
    for (const char* l : lines) EXPECT_NE(text.find(l), std::string::npos) << l;
    for (const char* never : {"ostrany_client_client_", "ostrany_origin_origin_", "ostrany_dns_dns_",
                              "_total_total", "# TYPE ostrany_filters_adblock_total gauge"})
        EXPECT_EQ(text.find(never), std::string::npos) << never;
}

// Every counter a performance monitor lists (the fixture holds their sets, ids and names) is in the
// text under its own name and id, and no two share a metric.
TEST(Counters, EveryListedCounterIsPublishedUnderItsOwnName) {
    auto c = perf::counters_factory::create();
    const std::string text = perf::process_provider().render();
    std::ifstream names(std::string(OSTRANY_SOURCE_DIR) + "/tests/fixtures/counters/names.tsv");
    ASSERT_TRUE(names) << "no fixture of counter names";
    std::size_t listed = 0;
    std::string line;
    while (std::getline(names, line)) {
        if (line.empty() || line[0] == '#') continue;
        const auto tab = line.find('\t'), tab2 = line.find('\t', tab + 1);
        const std::string set = line.substr(0, tab), id = line.substr(tab + 1, tab2 - tab - 1),
                          name = line.substr(tab2 + 1);
        ++listed;
        // The set's block, then the counter's name line, then its lines up to its sample.
        const auto block = text.find("# " + set + " {");
        ASSERT_NE(block, std::string::npos) << set;
        const auto next_block = text.find("\n# Ostrany - ", block + 1);
        const auto at = text.find("# counter " + id + " \"" + name + "\"\n", block);
        ASSERT_TRUE(at != std::string::npos && at < next_block) << set << " " << id << " " << name;
        const auto end = std::min(text.find("# counter ", at + 1), next_block);
        EXPECT_LT(text.find("{instance=\"Total\",counter_id=\"" + id + "\"", at), end) << "no sample of " << name;
    }
    EXPECT_EQ(listed, 222u);
    std::set<std::string> metrics;
    std::istringstream in(text);
    std::size_t types = 0;
    while (std::getline(in, line))
        if (line.rfind("# TYPE ", 0) == 0) {
            ++types;
            metrics.insert(line.substr(7, line.find(' ', 7) - 7));
        }
    EXPECT_EQ(metrics.size(), types);
}

TEST(Counters, FilterGroupsKeepTheirNamesAndIds) {
    auto c = perf::counters_factory::create();
    const std::string text = perf::process_provider().render();
    // Module k owns ids 7k+1..7k+7, its names start with the module's name.
    const char* modules[] = {"adblock", "privacy", "categories", "apps_request", "apps_endpoints", "iwf", "ctiru",
                             "custom_categories", "protocol_request", "protocol_endpoints", "advanced_request",
                             "advanced_endpoints", "advanced_origin", "adult_heuristics", "safe_browsing", "tenants",
                             "youtube", "geoip", "contents", "antivirus", "adult_language", "html"};
    for (std::size_t k = 0; k < std::size(modules); ++k) {
        const std::string name = std::string("ostrany_filters_") + modules[k];
        for (const auto& [suffix, id] : {std::pair{std::string("_total"), 1}, {"_clean_total", 2},
                                         {"_blocked_total", 3}, {"_failed_total", 4}}) {
            const std::string line =
                name + suffix + "{instance=\"Total\",counter_id=\"" + std::to_string(7 * k + id) + "\"} 0\n";
            EXPECT_NE(text.find(line), std::string::npos) << line;
        }
    }
}

struct update_case {
    const char* name;
    std::function<void()> op;
    perf_values expected;  // every counter that changes, with its change; sums in microseconds
};

TEST(Counters, EveryUpdateChangesExactlyTheCountersItNames) {
    auto c = perf::counters_factory::create();
    const update_case cases[] = {
        {"sessions::accepted_plain ok", [] { perf::sessions::accepted_plain(true); }, {{{S, 4}, 1}}},
        {"sessions::accepted_plain failed", [] { perf::sessions::accepted_plain(false); }, {}},
        {"sessions::accepted_secure ok", [] { perf::sessions::accepted_secure(true); }, {{{S, 5}, 1}}},
        {"sessions::accepted_secure failed", [] { perf::sessions::accepted_secure(false); }, {}},
        {"sessions::secure_handshake_failed", [] { perf::sessions::secure_handshake_failed(); }, {{{S, 6}, 1}}},
        {"sessions::dropped_client_limits", [] { perf::sessions::dropped_client_limits(); }, {{{S, 7}, 1}}},
        {"sessions::flow_not_recorded", [] { perf::sessions::flow_not_recorded(); }, {{{S, 8}, 1}}},
        {"sessions::creation_posted", [] { perf::sessions::creation_posted(); }, {}},
        {"ca::certificate_imitated", [] { perf::ca::certificate_imitated(12); }, {{{CA, 1}, 1}, {{CA, 3}, 1}, {{CA, 2}, 12000}}},
        {"ca::certificate_faked", [] { perf::ca::certificate_faked(3); }, {{{CA, 4}, 1}, {{CA, 6}, 1}, {{CA, 5}, 3000}}},
        {"ca::cache_size", [] { perf::ca::cache_size(17); }, {{{CA, 7}, 17}}},
        {"ca::faked_cache_size", [] { perf::ca::faked_cache_size(5); }, {{{CA, 8}, 5}}},
        {"dns::resolved failed", [] { perf::dns::resolved(false, 25000); },
         {{{DNS, 1}, 1}, {{DNS, 3}, 1}, {{DNS, 8}, 1}, {{DNS, 7}, 2500}}},
        {"dns::resolved ok", [] { perf::dns::resolved(true, 10); }, {{{DNS, 1}, 1}, {{DNS, 2}, 1}, {{DNS, 8}, 1}, {{DNS, 7}, 1}}},
        {"dns::cache_hit", [] { perf::dns::cache_hit(); }, {{{DNS, 4}, 1}}},
        {"dns::cache_miss", [] { perf::dns::cache_miss(); }, {{{DNS, 5}, 1}}},
        {"dns::cache_size", [] { perf::dns::cache_size(9); }, {{{DNS, 6}, 9}}},
        {"client::request_received", [] { perf::client::request_received(); }, {{{C, 1}, 1}, {{C, 2}, 1}}},
        {"client::tunnel_request", [] { perf::client::tunnel_request(); }, {{{C, 3}, 1}}},
        {"client::tunnel_opaque", [] { perf::client::tunnel_opaque(); }, {{{C, 4}, 1}}},
        {"client::tunnel_decrypted", [] { perf::client::tunnel_decrypted(); }, {{{C, 5}, 1}}},
        {"client::request_complete", [] { perf::client::request_complete(); }, {{{C, 6}, 1}}},
        {"client::request_fixed_partial", [] { perf::client::request_fixed_partial(); }, {{{C, 7}, 1}}},
        {"client::request_error", [] { perf::client::request_error(); }, {{{C, 8}, 1}}},
        {"client::request_blocked", [] { perf::client::request_blocked(); }, {{{C, 9}, 1}}},
        {"client::bytes_read", [] { perf::client::bytes_read(5000000000); }, {{{C, 10}, 5000000000}, {{C, 11}, 5000000000}}},
        {"client::bytes_written", [] { perf::client::bytes_written(70); }, {{{C, 12}, 70}, {{C, 13}, 70}}},
        {"client::bytes_written_throttled", [] { perf::client::bytes_written_throttled(33); }, {{{C, 14}, 33}}},
        {"client::write_delayed", [] { perf::client::write_delayed(3); }, {{{C, 16}, 1}, {{C, 15}, 3000}}},
        {"origin::connected ok", [] { perf::origin::connected(true, 200); }, {{{O, 1}, 1}, {{O, 4}, 1}, {{O, 3}, 20}}},
        {"origin::connected failed", [] { perf::origin::connected(false, 200); }, {{{O, 2}, 1}, {{O, 4}, 1}, {{O, 3}, 20}}},
        {"origin::handshake_done ok", [] { perf::origin::handshake_done(true, 1000); },
         {{{O, 12}, 1}, {{O, 11}, 100}, {{O, 13}, 1}}},
        {"origin::handshake_done failed", [] { perf::origin::handshake_done(false, 1000); },
         {{{O, 12}, 1}, {{O, 11}, 100}, {{O, 14}, 1}}},
        {"origin::response_received", [] { perf::origin::response_received(); }, {{{O, 15}, 1}, {{O, 16}, 1}}},
        {"origin::response_blocked", [] { perf::origin::response_blocked(); }, {{{O, 17}, 1}}},
        {"origin::response_complete", [] { perf::origin::response_complete(); }, {{{O, 18}, 1}}},
        {"origin::response_fixed_partial", [] { perf::origin::response_fixed_partial(); }, {{{O, 19}, 1}}},
        {"origin::response_chunked_partial", [] { perf::origin::response_chunked_partial(); }, {{{O, 20}, 1}}},
        {"origin::response_streamed_partial", [] { perf::origin::response_streamed_partial(); }, {{{O, 21}, 1}}},
        {"origin::bytes_read", [] { perf::origin::bytes_read(11); }, {{{O, 22}, 11}, {{O, 23}, 11}}},
        {"origin::bytes_written", [] { perf::origin::bytes_written(12); }, {{{O, 24}, 12}, {{O, 25}, 12}}},
        {"auth::labels", [] { perf::auth::labels(); }, {{{A, 1}, 1}}},
        {"auth::local_users", [] { perf::auth::local_users(); }, {{{A, 2}, 1}}},
        {"auth::negotiate_kerberos", [] { perf::auth::negotiate_kerberos(); }, {{{A, 3}, 1}}},
        {"auth::negotiate_ntlm", [] { perf::auth::negotiate_ntlm(); }, {{{A, 4}, 1}}},
        {"filters::scanned_geoip blocked", [] { perf::filters::scanned_geoip(1, 7); },
         {{{F, 120}, 1}, {{F, 124}, 1}, {{F, 122}, 1}, {{F, 126}, 1}, {{F, 125}, 7000}}},
        {"filters::scanned_adblock clean", [] { perf::filters::scanned_adblock(0, 0); },
         {{{F, 1}, 1}, {{F, 5}, 1}, {{F, 2}, 1}, {{F, 7}, 1}}},
        {"filters::scanned_html failed", [] { perf::filters::scanned_html(2, 1); },
         {{{F, 148}, 1}, {{F, 152}, 1}, {{F, 151}, 1}, {{F, 154}, 1}, {{F, 153}, 1000}}},
        // An outcome outside 0..2 must not land on the next counter of the group.
        {"filters::scanned_html unknown outcome", [] { perf::filters::scanned_html(3, 1); },
         {{{F, 148}, 1}, {{F, 152}, 1}, {{F, 154}, 1}, {{F, 153}, 1000}}},
    };
    for (const auto& c : cases) {
        const auto before = current_perf_values();
        c.op();
        EXPECT_EQ(changes(before, current_perf_values()), c.expected) << c.name;
    }
}

TEST(Counters, EachFilterOperationCountsItsOwnGroup) {
    auto c = perf::counters_factory::create();
    using op = void (*)(std::uint8_t, std::uint64_t);
    const op ops[] = {
        perf::filters::scanned_adblock, perf::filters::scanned_privacy, perf::filters::scanned_categories,
        perf::filters::scanned_apps_request, perf::filters::scanned_apps_endpoints, perf::filters::scanned_iwf,
        perf::filters::scanned_ctiru, perf::filters::scanned_custom_categories, perf::filters::scanned_protocol_request,
        perf::filters::scanned_protocol_endpoints, perf::filters::scanned_advanced_request,
        perf::filters::scanned_advanced_endpoints, perf::filters::scanned_advanced_origin,
        perf::filters::scanned_adult_heuristics, perf::filters::scanned_safe_browsing, perf::filters::scanned_tenants,
        perf::filters::scanned_youtube, perf::filters::scanned_geoip, perf::filters::scanned_contents,
        perf::filters::scanned_antivirus, perf::filters::scanned_adult_language, perf::filters::scanned_html,
    };
    for (std::uint32_t k = 0; k < std::size(ops); ++k) {
        const auto before = current_perf_values();
        ops[k](0, 2);
        const perf_values expected = {
            {{F, 7 * k + 1}, 1}, {{F, 7 * k + 2}, 1}, {{F, 7 * k + 5}, 1}, {{F, 7 * k + 6}, 2000}, {{F, 7 * k + 7}, 1}};
        EXPECT_EQ(changes(before, current_perf_values()), expected) << "group " << k;
    }
}

TEST(Counters, ActiveCountsNeverGoBelowZero) {
    auto c = perf::counters_factory::create();
    struct active_case {
        const char* name;
        void (*open)();
        void (*close)();
        std::pair<std::string, std::uint32_t> active;
    };
    const active_case cases[] = {
        {"sessions", perf::sessions::created, perf::sessions::destroyed, {S, 3}},
        {"plain origin", perf::origin::plain_connection_opened, perf::origin::plain_connection_closed, {O, 7}},
        {"secure origin", perf::origin::secure_connection_opened, perf::origin::secure_connection_closed, {O, 10}},
    };
    for (const auto& k : cases) {
        k.close();
        EXPECT_EQ(current_perf_values().at(k.active), 0u) << k.name;
        k.open();
        k.open();
        EXPECT_EQ(current_perf_values().at(k.active), 2u) << k.name;
        k.close();
        k.close();
        k.close();
        EXPECT_EQ(current_perf_values().at(k.active), 0u) << k.name;
        k.open();
        EXPECT_EQ(current_perf_values().at(k.active), 1u) << k.name;
        k.close();
    }
    const auto v = current_perf_values();
    EXPECT_EQ(v.at({S, 1}), 3u);
    EXPECT_EQ(v.at({S, 2}), 3u);
    EXPECT_EQ(v.at({O, 5}), 3u);
    EXPECT_EQ(v.at({O, 8}), 3u);
}

TEST(Counters, UpdatesOutsideTheLifetimeChangeNothingAndValuesStartAtZero) {
    perf::client::bytes_read(5);  // nothing created yet
    {
        auto c = perf::counters_factory::create();
        perf::client::bytes_read(7);
        EXPECT_EQ(current_perf_values().at({C, 10}), 7u);
    }
    perf::client::bytes_read(9);
    EXPECT_TRUE(current_perf_values().empty());
    auto c = perf::counters_factory::create();
    EXPECT_EQ(current_perf_values().at({C, 10}), 0u);
}

TEST(Counters, ConcurrentUpdatesAddUp) {
    auto c = perf::counters_factory::create();
    constexpr int threads = 8;
    constexpr int rounds = 20000;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([] {
            for (int r = 0; r < rounds; ++r) {
                perf::sessions::created();
                perf::client::bytes_written(3);
                perf::filters::scanned_categories(static_cast<std::uint8_t>(r % 3), 1);
                perf::sessions::destroyed();
            }
        });
    for (auto& t : pool) t.join();
    const auto v = current_perf_values();
    constexpr std::uint64_t n = std::uint64_t{threads} * rounds;
    EXPECT_EQ(v.at({S, 1}), n);
    EXPECT_EQ(v.at({S, 3}), 0u);
    EXPECT_EQ(v.at({C, 12}), 3 * n);
    EXPECT_EQ(v.at({F, 15}), n);
    EXPECT_EQ(v.at({F, 16}) + v.at({F, 17}) + v.at({F, 18}), n);
    EXPECT_EQ(v.at({F, 20}), 1000 * n);
}

TEST(Counters, PublishedFileListsTheSetsWhileTheCountersLive) {
    const fs::path dir = fs::temp_directory_path() / ("ostrany-counters-" + std::to_string(::getpid())) / "run";
    fs::remove_all(dir.parent_path());
    const fs::path file = dir / "ostranyd.prom";
    {
        auto c = perf::counters_factory::create(dir);
        perf::auth::labels();
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream f(file);
            std::stringstream s;
            s << f.rdbuf();
            text = s.str();
            if (!text.empty()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const auto values = ostrany::test::parse_perf_text(text);
        // Every one of the 223 counters, the 31 per-second ones among them.
        EXPECT_EQ(values.size(), 223u);
        // Written at start, before the update above or after it.
        EXPECT_LE(values.at({A, 1}), 1u);
    }
    EXPECT_FALSE(fs::exists(file));
    fs::remove_all(dir.parent_path());
}

}  // namespace
