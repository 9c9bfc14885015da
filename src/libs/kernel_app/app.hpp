#pragma once
#include <memory>
#include <string>
#include <vector>

namespace kernel {

// The application object: owns everything the proxy builds at start-up.
class app {
public:
    virtual ~app() = default;
    // First call creates the filtering services (failures leave as exceptions); later calls reload
    // them and keep the previous configuration on failure.
    virtual void reload() = 0;
    // Where the proxy listens ("<scheme>://<address>:<port>", one per started listener).
    virtual std::vector<std::string> listening() { return {}; }
};

struct app_factory {
    static std::shared_ptr<app> construct();
};

}  // namespace kernel
