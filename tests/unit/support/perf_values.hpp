#pragma once
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <utility>

#include "libs/perf/counters.hpp"
#include "platform/perf.hpp"

namespace ostrany::test {

// (set title, counter id) -> value of the "Total" instance, as the published counter text shows them.
using perf_values = std::map<std::pair<std::string, std::uint32_t>, std::uint64_t>;

inline perf_values parse_perf_text(const std::string& text) {
    perf_values out;
    std::istringstream in(text);
    std::string line;
    std::string set;
    while (std::getline(in, line)) {
        if (line.rfind("# Ostrany - ", 0) == 0) {
            const auto brace = line.find(" {");
            set = line.substr(2, brace - 2);
            continue;
        }
        if (line.empty() || line[0] == '#') continue;
        if (line.find("instance=\"Total\"") == std::string::npos) continue;
        const auto id_at = line.find("counter_id=\"");
        const auto value_at = line.rfind(' ');
        if (id_at == std::string::npos || value_at == std::string::npos) continue;
        const auto id = static_cast<std::uint32_t>(std::stoul(line.substr(id_at + 12)));
        out[{set, id}] = std::stoull(line.substr(value_at + 1));
    }
    return out;
}

// Read from the instances, without the text in between.
inline perf_values current_perf_values() {
    perf_values out;
    for (const auto& r : perf::process_provider().readings())
        if (r.instance == "Total") out[{r.set, r.counter_id}] = r.value;
    return out;
}

}  // namespace ostrany::test
