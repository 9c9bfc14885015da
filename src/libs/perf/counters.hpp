#pragma once
#include <memory>

namespace perf {

// The proxy's counter sets; one object per process.
class counters {
public:
    virtual ~counters() = default;
};

struct counters_factory {
    static std::shared_ptr<counters> create();
};

}  // namespace perf
