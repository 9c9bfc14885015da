#pragma once
// network::flow: the record of one HTTP transaction (or tunnel) of a session, with its metadata,
// phase timings and per-filter durations; read by the access log.
//
// `id` is unsigned 64-bit and the per-filter times are the member `durations`. The filter chain calls
// the per-filter record `br::timings`; it is the same type (alias below).
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "include.core/records/filter_modules.hpp"
#include "include.core/records/request.hpp"

namespace br { struct generation; }

namespace network {

// Who and where; the member order is the access log's `meta` key order.
struct flow_meta {
    std::string user_ip;
    std::string user_name;
    std::string auth_package;
    std::string origin_ip;
    std::string proxy_ip;
    std::uint64_t cread = 0;
    std::uint64_t cwritten = 0;
    std::uint64_t oread = 0;
    std::uint64_t owritten = 0;

    friend bool operator==(const flow_meta&, const flow_meta&) = default;
};

// Two steady-clock time points in nanoseconds; 0 when nobody stamped them.
struct timing_pair {
    std::int64_t start = 0;
    std::int64_t end = 0;

    // (end - start) / 1000000, the fraction dropped toward zero, as every printer of a timing does.
    std::int64_t milliseconds() const noexcept { return (end - start) / 1000000; }

    friend bool operator==(const timing_pair&, const timing_pair&) = default;
};

struct flow_timings {
    timing_pair flow;       // the whole flow; printed nowhere
    timing_pair ttfbc;
    timing_pair parse;
    timing_pair auth;
    timing_pair scanc;
    timing_pair resolve;
    timing_pair endpoints;
    timing_pair ttfbo;
    timing_pair connect;
    timing_pair handshake;
    timing_pair imitate;
    timing_pair upload;
    timing_pair buffering;
    timing_pair scano;
    timing_pair download;

    // The steady clock in nanoseconds, the unit of every pair.
    static std::int64_t now() noexcept {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    // The 15 pairs with their keys, in record order (the access log writes all but the first).
    static constexpr std::size_t count = 15;
    using member = timing_pair flow_timings::*;
    static constexpr std::array<std::pair<std::string_view, member>, count> fields() {
        return {{{"flow", &flow_timings::flow},
                 {"ttfbc", &flow_timings::ttfbc},
                 {"parse", &flow_timings::parse},
                 {"auth", &flow_timings::auth},
                 {"scanc", &flow_timings::scanc},
                 {"resolve", &flow_timings::resolve},
                 {"endpoints", &flow_timings::endpoints},
                 {"ttfbo", &flow_timings::ttfbo},
                 {"connect", &flow_timings::connect},
                 {"handshake", &flow_timings::handshake},
                 {"imitate", &flow_timings::imitate},
                 {"upload", &flow_timings::upload},
                 {"buffering", &flow_timings::buffering},
                 {"scano", &flow_timings::scano},
                 {"download", &flow_timings::download}}};
    }

    friend bool operator==(const flow_timings&, const flow_timings&) = default;
};

// 22 per-module filter times in milliseconds, one per row of filter_modules, in its order.
// The slot index is also the module index of the filters counter set.
struct filter_durations {
    // Each name is its module's key: the checks below keep the two lists from drifting apart.
    enum slot : std::size_t {
        ads, prv, cats, apph, appe, iwf, ctiru, cust, protoh, protoe, advh,
        adve, advo, heu, gsb, ten, yt, geo, cnt, av, lang, htm
    };
    static constexpr std::size_t count = filter_modules.size();
    static constexpr std::array<std::string_view, count> keys = [] {
        std::array<std::string_view, count> k{};
        for (std::size_t i = 0; i < count; ++i) k[i] = filter_modules[i].key;
        return k;
    }();

    std::array<std::int32_t, count> ms{};

    std::int32_t& operator[](std::size_t i) { return ms.at(i); }
    std::int32_t operator[](std::size_t i) const { return ms.at(i); }
    static constexpr std::size_t size() noexcept { return count; }

    friend bool operator==(const filter_durations&, const filter_durations&) = default;
};

static_assert(filter_durations::htm + 1 == filter_durations::count, "a module without a slot name");
// Each slot name is its module's key.
static_assert(filter_module_slot("ads") == filter_durations::ads);
static_assert(filter_module_slot("prv") == filter_durations::prv);
static_assert(filter_module_slot("cats") == filter_durations::cats);
static_assert(filter_module_slot("apph") == filter_durations::apph);
static_assert(filter_module_slot("appe") == filter_durations::appe);
static_assert(filter_module_slot("iwf") == filter_durations::iwf);
static_assert(filter_module_slot("ctiru") == filter_durations::ctiru);
static_assert(filter_module_slot("cust") == filter_durations::cust);
static_assert(filter_module_slot("protoh") == filter_durations::protoh);
static_assert(filter_module_slot("protoe") == filter_durations::protoe);
static_assert(filter_module_slot("advh") == filter_durations::advh);
static_assert(filter_module_slot("adve") == filter_durations::adve);
static_assert(filter_module_slot("advo") == filter_durations::advo);
static_assert(filter_module_slot("heu") == filter_durations::heu);
static_assert(filter_module_slot("gsb") == filter_durations::gsb);
static_assert(filter_module_slot("ten") == filter_durations::ten);
static_assert(filter_module_slot("yt") == filter_durations::yt);
static_assert(filter_module_slot("geo") == filter_durations::geo);
static_assert(filter_module_slot("cnt") == filter_durations::cnt);
static_assert(filter_module_slot("av") == filter_durations::av);
static_assert(filter_module_slot("lang") == filter_durations::lang);
static_assert(filter_module_slot("htm") == filter_durations::htm);

// One transaction. A new flow has id 0, style 0, empty texts, zero counters and durations, all
// timing points 0 but the start of the `flow` pair (the time the record was made), and no request
// or response.
struct flow {
    std::uint64_t id = 0;                      // number within the session, 1 for the first
    std::int32_t style = br::style_unset;      // 0 unset, 1 proxy style, 2 origin style
    flow_meta meta;
    flow_timings timings;
    filter_durations durations;
    std::shared_ptr<br::request> request;      // null until a request head is parsed
    std::shared_ptr<br::response> response;    // null until a response is parsed or built
    // The configuration generation every filter step of this transaction reads, pinned when its head
    // is read and let go after its last filter step; null before and after, and in tunnels and pumps.
    std::shared_ptr<const br::generation> generation;

    flow() { timings.flow.start = flow_timings::now(); }
};

}  // namespace network

namespace br {
// The filter chain's name for the per-transaction filter times.
using timings = network::filter_durations;
}  // namespace br
