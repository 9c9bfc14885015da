#pragma once
#include <memory>

namespace flt { class engines; }

namespace br {

class policies;

// The filter service: the current policies and engines, swapped as a pair on reload.
class filter {
public:
    virtual ~filter() = default;
    virtual std::shared_ptr<flt::engines> engines() = 0;
    virtual std::shared_ptr<br::policies> policies() = 0;
    virtual void set_engines(std::shared_ptr<flt::engines> engines) = 0;
    virtual void set_policies(std::shared_ptr<br::policies> policies) = 0;
};

}  // namespace br
