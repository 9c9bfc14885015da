#pragma once
// The one object through which the proxy learns a host's categories. It asks, in this order, the manual
// folder, the downloaded database and the AI folder; the first that knows the host, at any level of its
// parent names, decides alone. The database is read from a private copy made when the detector is
// built, so the updater can replace the downloaded folder at any time; the copy goes with the detector.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "libs.core/cats/base.hpp"

namespace cats {

struct detector_sources {
    std::string database;  // var/spool/categories
    std::string manual;    // var/spool/categories_manual
    std::string ai;        // var/spool/categories_ai
};

// Which sources a lookup may use.
using sources = std::uint32_t;
namespace source {
inline constexpr sources database = 1;
inline constexpr sources manual = 2;
inline constexpr sources ai = 4;
inline constexpr sources all = database | manual | ai;
}  // namespace source

class detector {
public:
    virtual ~detector() = default;
    // The host's category mask (letter case does not matter), 0 when no allowed source knows it.
    virtual std::uint64_t detect(std::string_view host, sources allowed) const = 0;
};

class detector0 final : public detector {
public:
    // `copy`, when given, is the private folder the database kernel maps; it is removed once the kernel
    // is gone.
    detector0(std::shared_ptr<iengine> database, std::shared_ptr<iengine> manual, std::shared_ptr<iengine> ai,
              std::string copy = {});
    ~detector0() override;
    detector0(const detector0&) = delete;
    detector0& operator=(const detector0&) = delete;

    std::uint64_t detect(std::string_view host, sources allowed) const override;
    const std::string& copy_folder() const { return copy_; }

private:
    std::shared_ptr<iengine> database_;
    std::shared_ptr<iengine> manual_;
    std::shared_ptr<iengine> ai_;
    std::string copy_;
};

struct detector_factory {
    // Copies the database folder (when there is one) into <temp>/cats_<uuid> and builds the three
    // kernels. The manual and AI folders must exist when named. Nothing is left behind on failure.
    static std::shared_ptr<detector> construct(const std::string& temp, const detector_sources& sources);
};

// Copies the plain files directly inside `source` into the new folder `destination`.
void copy_folder(const std::string& source, const std::string& destination);

}  // namespace cats
