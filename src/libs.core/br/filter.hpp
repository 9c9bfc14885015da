#pragma once
#include <cstdint>
#include <memory>

namespace flt { class engines; }

namespace br {

class policies;

// One configuration generation: the engines and the policy set built on them, made and replaced as
// one unit, so that nothing ever pairs one generation's policies with another's engines. Immutable;
// a transaction holds it while its filters run.
struct generation {
    std::uint64_t number = 0;  // grows with every replacement, from 1
    std::shared_ptr<flt::engines> engines;
    std::shared_ptr<br::policies> policies;
};

// The filter service: the current generation. Callers get shared copies, so a swap never disturbs
// work in flight.
class filter {
public:
    virtual ~filter() = default;
    // The current generation; null when the service holds none.
    virtual std::shared_ptr<const generation> current() = 0;
    // The members of the current generation (for callers that need one of them alone).
    virtual std::shared_ptr<flt::engines> engines() = 0;
    virtual std::shared_ptr<br::policies> policies() = 0;
    // Each setter makes a new generation; the member it is not given is carried over.
    virtual void set_engines(std::shared_ptr<flt::engines> engines) = 0;
    virtual void set_policies(std::shared_ptr<br::policies> policies) = 0;
    // Both in one step, so that no caller ever sees new engines beside the previous policies.
    virtual void set_engines_and_policies(std::shared_ptr<flt::engines> engines,
                                          std::shared_ptr<br::policies> policies) = 0;
};

}  // namespace br
