#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace network { struct flow; }

namespace history {

// The access-log collector: formats each finished transaction into one JSON line on the caller's
// thread and queues it for its writer thread, which appends it to the file of the line's own date.
class collector {
public:
    virtual ~collector() = default;
    // Formats and queues the line; keeps no reference to the flow. Any thread may call it.
    virtual void add(std::uint64_t session, const network::flow& flow) = 0;
};

struct collector_factory {
    // The writer thread is running when this returns.
    static std::shared_ptr<collector> construct(const std::string& log_folder);
};

}  // namespace history
