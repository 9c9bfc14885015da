#include "libs/perf/counters.hpp"

#include <atomic>
#include <stdexcept>

namespace perf {

namespace {

std::atomic<bool> instances_created{false};

// Provisional: holds the one-per-process rule; the counter sets themselves come with the counters work.
class counters1 final : public counters {
public:
    ~counters1() override { instances_created = false; }
};

}  // namespace

std::shared_ptr<counters> counters_factory::create() {
    bool expected = false;
    if (!instances_created.compare_exchange_strong(expected, true))
        throw std::runtime_error(
            "perf::counters_factory::create - counter set instances are already created, second create not possible");
    return std::make_shared<counters1>();
}

}  // namespace perf
