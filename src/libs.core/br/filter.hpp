#pragma once
#include <memory>

namespace flt { class engines; }

namespace br {

class policies;

// The filter service: the current policies and engines. Callers get shared copies, so a swap never
// disturbs work in flight.
class filter {
public:
    virtual ~filter() = default;
    virtual std::shared_ptr<flt::engines> engines() = 0;
    virtual std::shared_ptr<br::policies> policies() = 0;
    virtual void set_engines(std::shared_ptr<flt::engines> engines) = 0;
    virtual void set_policies(std::shared_ptr<br::policies> policies) = 0;
    // Both in one step, so that no caller ever sees new engines beside the previous policies.
    virtual void set_engines_and_policies(std::shared_ptr<flt::engines> engines,
                                          std::shared_ptr<br::policies> policies) = 0;
};

}  // namespace br
