#pragma once
#include <memory>
#include <string>

namespace flt {

namespace cfg {

// The data files and settings the engines load.
struct config {
    std::string etc;
    std::string var;
};

struct factory {
    static config load(const std::string& etc, const std::string& var);
};

}  // namespace cfg

// The engines bundle, immutable once built; shared by every connection of one generation.
class engines {
public:
    virtual ~engines() = default;
    // True for the bundle of the first build: category detector, bypass tokens and applications only.
    virtual bool minimal() const = 0;
};

struct engines_factory {
    static std::shared_ptr<engines> construct(const cfg::config& config);
    static std::shared_ptr<engines> construct_all(const cfg::config& config);
};

}  // namespace flt
