#include "services/utility/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace utility {

std::string format_size(std::int64_t bytes) {
    if (bytes < 10) return std::to_string(bytes) + " B";
    static const char* units[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
    const double s = static_cast<double>(bytes);
    int e = static_cast<int>(std::floor(std::log(s) / std::log(1000.0)));
    e = std::clamp(e, 0, 6);
    // log() may land a hair off at exact powers of 1000.
    if (e < 6 && s >= std::pow(1000.0, e + 1)) ++e;
    if (e > 0 && s < std::pow(1000.0, e)) --e;
    const double val = std::floor(s / std::pow(1000.0, e) * 10 + 0.5) / 10;
    return val < 10 ? fmt::format("{:.1f} {}", val, units[e]) : fmt::format("{:.0f} {}", val, units[e]);
}

}  // namespace utility
