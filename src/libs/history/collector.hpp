#pragma once
#include <memory>
#include <string>

namespace history {

// The access-log collector: queues finished transactions for its writer thread.
class collector {
public:
    virtual ~collector() = default;
};

struct collector_factory {
    static std::shared_ptr<collector> construct(const std::string& log_folder);
};

}  // namespace history
