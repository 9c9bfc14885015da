#pragma once
// The history settings that the collector and the reporter share.
#include <cstdint>

namespace config {

struct History {
    bool Enable = false;
    std::int64_t RetentionDays = 0;  // read and printed; the purger applies it

    template <class V> void visit(V& v) { v("enable", Enable); v("retention_days", RetentionDays); }
    void Dump() const;
};

}  // namespace config
