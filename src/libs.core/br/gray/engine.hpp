#pragma once
// The bypass-token engine: remembers, per client, the hosts for which a presented bypass token was
// accepted, for a fixed time. One per engines bundle, shared by every connection of that generation;
// its settings never change after construction, and its grant cache guards itself.
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "libs.core/flt/engines_config.hpp"

namespace gray {

// One request as the bypass detector sees it. The views only need to live for the call.
struct query {
    std::string_view host;          // the request's host, without port
    std::string_view referer_host;  // the Referer header's host, possibly empty
    std::string_view token;         // the presented bypass token, possibly empty
    bool validate = false;          // the policy's validate_token: only configured token values grant
};

class engine {
public:
    virtual ~engine() = default;
    // Whether the client may skip filtering for this request. `client` is the user name directly
    // followed by the client address text; an accepted token grants the request's host for the cache
    // duration.
    virtual bool accepts(std::string_view client, const query& q) const = 0;
};

// Whole seconds since the epoch.
using clock = std::function<std::int64_t()>;

struct engine_factory {
    // A new engine with an empty grant cache; `now` defaults to the system clock.
    static std::shared_ptr<engine> construct(const flt::cfg::gray_engine& settings, clock now = {});
};

}  // namespace gray
