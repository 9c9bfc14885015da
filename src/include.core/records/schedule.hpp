#pragma once
// When a policy applies: days of the week and a window within one day.
#include <bitset>
#include <cstdint>
#include <stdexcept>

namespace br {

// A time of day; construction refuses hours above 23 and minutes above 59.
struct interval {
    std::uint64_t hours = 0;
    std::uint64_t minutes = 0;

    interval() = default;
    interval(std::uint64_t h, std::uint64_t m) : hours(h), minutes(m) {
        if (hours > 23) throw std::runtime_error("br::interval - invalid hour");
        if (minutes > 59) throw std::runtime_error("br::interval - invalid minute");
    }
};

namespace cfg {

struct schedule {
    std::bitset<7> days;  // bit 0 Sunday, 1 Monday ... 6 Saturday
    interval from;
    interval to;          // strictly after `from` on the same day
    bool all_days = false;
};

}  // namespace cfg
}  // namespace br
