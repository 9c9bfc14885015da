#pragma once
#include <cstdint>
#include <mutex>

#include "libs.core/br/filter.hpp"

namespace kernel {

// The mutex guards only the copying and replacing of the one generation pointer; a replaced
// generation is let go after the mutex is released, so its destruction never runs under the lock.
class filter1 final : public br::filter {
public:
    filter1(std::shared_ptr<flt::engines> engines, std::shared_ptr<br::policies> policies);
    ~filter1() override;

    std::shared_ptr<const br::generation> current() override;
    std::shared_ptr<flt::engines> engines() override;
    std::shared_ptr<br::policies> policies() override;
    void set_engines(std::shared_ptr<flt::engines> engines) override;
    void set_policies(std::shared_ptr<br::policies> policies) override;
    void set_engines_and_policies(std::shared_ptr<flt::engines> engines,
                                  std::shared_ptr<br::policies> policies) override;

private:
    // Builds the next generation and swaps it in; the previous one goes after the lock.
    void replace(std::shared_ptr<flt::engines> engines, std::shared_ptr<br::policies> policies, bool engines_given,
                 bool policies_given);

    std::mutex mutex_;
    std::shared_ptr<const br::generation> current_;
    std::uint64_t last_number_ = 0;
};

}  // namespace kernel
