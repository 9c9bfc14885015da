#pragma once
// The filter modules of a transaction's record: one row per timing slot, in slot order. A row holds the
// module's access-log key (also its name in the X-Ostrany-ScanTimings header) and the name its counter
// group carries in the filters counter set; module k owns ids 7k+1..7k+7 there. A row's position is
// therefore part of three outside formats: rows are only ever added at the end.
#include <array>
#include <cstddef>
#include <string_view>

namespace network {

struct filter_module {
    std::string_view key;
    std::string_view counter_name;
};

inline constexpr std::array<filter_module, 22> filter_modules = {{
    {"ads", "AdBlock"},
    {"prv", "Privacy"},
    {"cats", "Categories"},
    {"apph", "Apps Request"},
    {"appe", "Apps Endpoints"},
    {"iwf", "Iwf"},
    {"ctiru", "Ctiru"},
    {"cust", "Custom Categories"},
    {"protoh", "Protocol Request"},
    {"protoe", "Protocol Endpoints"},
    {"advh", "Advanced Request"},
    {"adve", "Advanced Endpoints"},
    {"advo", "Advanced Origin"},
    {"heu", "Adult Heuristics"},
    {"gsb", "Safe Browsing"},
    {"ten", "Tenants"},
    {"yt", "YouTube"},
    {"geo", "GeoIP"},
    {"cnt", "Contents"},
    {"av", "AntiVirus"},
    {"lang", "Adult Language"},
    {"htm", "HTML"},
}};

// The slot of a key; filter_modules.size() for a key no module has.
constexpr std::size_t filter_module_slot(std::string_view key) {
    for (std::size_t i = 0; i < filter_modules.size(); ++i)
        if (filter_modules[i].key == key) return i;
    return filter_modules.size();
}

}  // namespace network
