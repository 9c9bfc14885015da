#include "libs.core/flt/counters/counters.hpp"

#include <atomic>
#include <string>
#include <vector>

#include "include.core/records/flow.hpp"
#include "platform/perf.hpp"

namespace perf::filters {

namespace {

using platform::perf::counter_info;
using platform::perf::counter_set_info;
using platform::perf::instance;
using ct = platform::perf::counter_type;

// The filter modules are the rows of network::filter_modules; module k owns ids 7k+1..7k+7.
using network::filter_modules;

struct filter_group_counter {
    ct type;
    std::string_view suffix;
    std::string_view help;
};

constexpr filter_group_counter filter_group[] = {
    {ct::raw32, "Total", "Total number of objects scanned"},
    {ct::raw32, "Clean", "Number of clean objects"},
    {ct::raw32, "Blocked", "Number of blocked objects"},
    {ct::raw32, "Failed", "Number of failed scans"},
    {ct::rate32, "Scans Per Second", ""},
    {ct::average_timer, "Scan Average Time (ms)", "Average time of one scan in milliseconds"},
    {ct::average_base, "Scan Average Time (operations)", "Base counter for average time of one scan in milliseconds"},
};

constexpr std::size_t filter_counter_count = filter_modules.size() * std::size(filter_group);

struct filter_table {
    std::vector<std::string> names;
    std::vector<counter_info> counters;

    filter_table() {
        names.reserve(filter_counter_count);
        for (const auto& module : filter_modules)
            for (const auto& c : filter_group)
                names.push_back(std::string(module.counter_name) + " " + std::string(c.suffix));
        counters.reserve(filter_counter_count);
        for (std::size_t k = 0; k < filter_modules.size(); ++k)
            for (std::size_t j = 0; j < std::size(filter_group); ++j) {
                const std::size_t i = k * std::size(filter_group) + j;
                counters.push_back({static_cast<std::uint32_t>(i + 1), filter_group[j].type, names[i], filter_group[j].help});
            }
    }
};

const filter_table& filters_table() {
    static const filter_table t;
    return t;
}

// The attached instance; null when none. Updates read it without a lock.
std::atomic<instance*> attached{nullptr};

void scan_counted(std::size_t k, std::uint8_t outcome, std::uint64_t elapsed_ms) noexcept {
    instance* i = attached.load(std::memory_order_acquire);
    if (!i || k >= filter_modules.size()) return;
    const auto base = static_cast<std::uint32_t>(std::size(filter_group) * k);
    auto adds = i->adds();
    adds.add(base + 1, 1);
    adds.add(base + 5, 1);
    if (outcome <= 2) adds.add(base + 2 + outcome, 1);
    adds.add(base + 7, 1);
    adds.add(base + 6, elapsed_ms * 1000);
}

}  // namespace

const counter_set_info& set_info() {
    static const counter_set_info set{"{D61CC2CF-3C1C-4368-9BEE-58C6BB042B99}", "Ostrany - Filters",
                                      "Counters of various filtering modules of Ostrany", filters_table().counters};
    return set;
}

instance* attach(instance* i) noexcept { return attached.exchange(i, std::memory_order_acq_rel); }

using slot = network::filter_durations::slot;
void scanned(std::size_t module, std::uint8_t o, std::uint64_t ms) noexcept { scan_counted(module, o, ms); }
void scanned_adblock(std::uint8_t o, std::uint64_t ms) { scan_counted(slot::ads, o, ms); }
void scanned_privacy(std::uint8_t o, std::uint64_t ms) { scan_counted(slot::prv, o, ms); }
void scanned_categories(std::uint8_t o, std::uint64_t ms) { scan_counted(slot::cats, o, ms); }
void scanned_apps_request(std::uint8_t o, std::uint64_t ms) { scan_counted(slot::apph, o, ms); }
void scanned_apps_endpoints(std::uint8_t o, std::uint64_t ms) { scan_counted(slot::appe, o, ms); }
void scanned_iwf(std::uint8_t o, std::uint64_t ms) { scan_counted(slot::iwf, o, ms); }
void scanned_ctiru(std::uint8_t o, std::uint64_t ms) { scan_counted(slot::ctiru, o, ms); }
void scanned_custom_categories(std::uint8_t o, std::uint64_t ms) { scan_counted(slot::cust, o, ms); }
void scanned_protocol_request(std::uint8_t o, std::uint64_t ms) { scan_counted(slot::protoh, o, ms); }
void scanned_protocol_endpoints(std::uint8_t o, std::uint64_t ms) { scan_counted(slot::protoe, o, ms); }
void scanned_advanced_request(std::uint8_t o, std::uint64_t ms) { scan_counted(slot::advh, o, ms); }
void scanned_advanced_endpoints(std::uint8_t o, std::uint64_t ms) { scan_counted(slot::adve, o, ms); }
void scanned_advanced_origin(std::uint8_t o, std::uint64_t ms) { scan_counted(slot::advo, o, ms); }
void scanned_adult_heuristics(std::uint8_t o, std::uint64_t ms) { scan_counted(slot::heu, o, ms); }
void scanned_safe_browsing(std::uint8_t o, std::uint64_t ms) { scan_counted(slot::gsb, o, ms); }
void scanned_tenants(std::uint8_t o, std::uint64_t ms) { scan_counted(slot::ten, o, ms); }
void scanned_youtube(std::uint8_t o, std::uint64_t ms) { scan_counted(slot::yt, o, ms); }
void scanned_geoip(std::uint8_t o, std::uint64_t ms) { scan_counted(slot::geo, o, ms); }
void scanned_contents(std::uint8_t o, std::uint64_t ms) { scan_counted(slot::cnt, o, ms); }
void scanned_antivirus(std::uint8_t o, std::uint64_t ms) { scan_counted(slot::av, o, ms); }
void scanned_adult_language(std::uint8_t o, std::uint64_t ms) { scan_counted(slot::lang, o, ms); }
void scanned_html(std::uint8_t o, std::uint64_t ms) { scan_counted(slot::htm, o, ms); }

}  // namespace perf::filters
