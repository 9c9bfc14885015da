#pragma once
// The Filters counter set: for each filter module (a row of network::filter_modules) its scans by outcome
// and their time. The filter chain counts into it; libs/perf registers it with the proxy's other counter
// sets and attaches its "Total" instance. Updates are lock-free and never fail; while no instance is
// attached they change nothing.
#include <cstddef>
#include <cstdint>

namespace platform::perf {
struct counter_set_info;
class instance;
}  // namespace platform::perf

namespace perf::filters {

// The set's template: module k owns ids 7k+1..7k+7.
const platform::perf::counter_set_info& set_info();

// The instance the updates go to from now on, null for none; returns the one it replaces.
platform::perf::instance* attach(platform::perf::instance* instance) noexcept;

// Filter scans: outcome 0 clean, 1 blocked, 2 failed; any other outcome counts the scan but none of the three.
// Module k of the filters set: the timing slot k of a transaction (network::filter_modules).
void scanned(std::size_t module, std::uint8_t outcome, std::uint64_t elapsed_ms) noexcept;
void scanned_adblock(std::uint8_t outcome, std::uint64_t elapsed_ms);
void scanned_privacy(std::uint8_t outcome, std::uint64_t elapsed_ms);
void scanned_categories(std::uint8_t outcome, std::uint64_t elapsed_ms);
void scanned_apps_request(std::uint8_t outcome, std::uint64_t elapsed_ms);
void scanned_apps_endpoints(std::uint8_t outcome, std::uint64_t elapsed_ms);
void scanned_iwf(std::uint8_t outcome, std::uint64_t elapsed_ms);
void scanned_ctiru(std::uint8_t outcome, std::uint64_t elapsed_ms);
void scanned_custom_categories(std::uint8_t outcome, std::uint64_t elapsed_ms);
void scanned_protocol_request(std::uint8_t outcome, std::uint64_t elapsed_ms);
void scanned_protocol_endpoints(std::uint8_t outcome, std::uint64_t elapsed_ms);
void scanned_advanced_request(std::uint8_t outcome, std::uint64_t elapsed_ms);
void scanned_advanced_endpoints(std::uint8_t outcome, std::uint64_t elapsed_ms);
void scanned_advanced_origin(std::uint8_t outcome, std::uint64_t elapsed_ms);
void scanned_adult_heuristics(std::uint8_t outcome, std::uint64_t elapsed_ms);
void scanned_safe_browsing(std::uint8_t outcome, std::uint64_t elapsed_ms);
void scanned_tenants(std::uint8_t outcome, std::uint64_t elapsed_ms);
void scanned_youtube(std::uint8_t outcome, std::uint64_t elapsed_ms);
void scanned_geoip(std::uint8_t outcome, std::uint64_t elapsed_ms);
void scanned_contents(std::uint8_t outcome, std::uint64_t elapsed_ms);
void scanned_antivirus(std::uint8_t outcome, std::uint64_t elapsed_ms);
void scanned_adult_language(std::uint8_t outcome, std::uint64_t elapsed_ms);
void scanned_html(std::uint8_t outcome, std::uint64_t elapsed_ms);

}  // namespace perf::filters
