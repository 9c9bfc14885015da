#pragma once
// The filters of a policy, one descriptor each: what the filter is called, its code, the chain steps it
// takes (phase, timing slot, position in that phase's chain), the worker pool its check may need, how
// it is built from the policy's rules, the engine it reads and the engines configuration it prunes.
// The holders' chain order, their timing slots and counter modules, the shared build of a policy's
// filters and the pruning of the engines configuration are all made from this list.
//
// A new filter: its folder under flt/, one row in filter_list.cpp, and (when it takes a step) its
// module row in records/filter_modules.hpp with its slot name in records/flow.hpp.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "include.core/records/policy.hpp"
#include "libs.core/flt/engines_config.hpp"
#include "libs.core/flt/filter.hpp"

namespace br {

using filter_ptr = std::shared_ptr<const flt::filter>;

// The filters of the request holder, in creation order.
struct request_filters {
    filter_ptr ads, prv, cats, iwf, ctiru, cust, tenants, proto, geo, heu, yt, gsb, app, adv;
};
// The filters of the response holder.
struct response_filters {
    filter_ptr cnt, adv, lang, htm, av;
};

// Bytes each body filter wants buffered when it wants the body.
struct response_sizes {
    std::uint64_t cnt = 256;
    std::uint64_t lang = 0;
    std::uint64_t htm = 0;
    std::uint64_t av = 0;
};

enum class step_phase : std::uint8_t { request, endpoints, response };

// Where a step's check runs. `services` calls another process (antivirus, safe browsing); `compute`
// is a body filter over a body of at least compute_body_bytes.
enum class work_pool : std::uint8_t { none, services, compute };

// Below this many body bytes a body filter's check is short enough to run where the chain runs.
inline constexpr std::uint64_t compute_body_bytes = 64 * 1024;

namespace step_flag {
inline constexpr std::uint8_t tunnel_skips = 1;     // not for a CONNECT request (adds origin headers only)
inline constexpr std::uint8_t verdict_dropped = 2;  // the step's verdict is never the chain's
inline constexpr std::uint8_t last_html = 4;        // the response chain's last step for a complete HTML body
inline constexpr std::uint8_t last_other = 8;       // the response chain's last step otherwise
}  // namespace step_flag

struct step_spec {
    step_phase phase = step_phase::request;
    std::size_t slot = 0;    // timing slot and counter module (network::filter_modules)
    std::uint8_t rank = 0;   // position within its phase's chain, lowest first
    std::uint8_t flags = 0;  // step_flag bits
};

struct filter_descriptor {
    std::string_view name;  // the holder member
    std::uint32_t code = 0;  // flt::filter_*
    std::array<step_spec, 3> steps{};
    std::size_t step_count = 0;
    work_pool pool = work_pool::none;
    // A full pool or a pool time-out is answered by the filter's own failure rule (flt::filter::unavailable);
    // without one the chain reports no room and the caller answers as its buffering budget does.
    bool fail_rule = false;
    filter_ptr request_filters::*request_member = nullptr;    // null when the request holder has no such member
    filter_ptr response_filters::*response_member = nullptr;  // the same for the response holder
    filter_ptr (*build)(const cfg::policy& policy) = nullptr;
    // A body filter's buffering wish and the bytes the policy's rules ask for; null for the others.
    std::uint64_t response_sizes::*body_size = nullptr;
    std::uint64_t (*body_bytes)(const cfg::policy& policy) = nullptr;
    // The engine the check reads; without it the check passes at once (so it never needs a pool).
    bool (*engine_present)(const flt::engines& engines) = nullptr;
    // Drops what no policy uses from the configuration and the rules that name what is gone; may be null.
    void (*prune)(flt::cfg::engines_config& config, std::vector<cfg::policy>& policies) = nullptr;

    std::span<const step_spec> step_specs() const { return {steps.data(), step_count}; }
};

// In build order: a policy's filters are built in this order, and the first factory error is the one
// that passes on.
std::span<const filter_descriptor> filter_list();

// A policy's filters, one per descriptor (same index), each built once and shared by both holders.
using filter_set = std::vector<filter_ptr>;
filter_set build_filters(const cfg::policy& policy);

// The members of each holder from a policy's built filters.
request_filters request_members(const filter_set& built);
response_filters response_members(const filter_set& built);

// The descriptor index of a holder member name; filter_list().size() when no descriptor has it.
std::size_t descriptor_index(std::string_view name);

}  // namespace br
