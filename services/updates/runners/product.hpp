#pragma once
// The version notice: before the modules run, the product site is asked which version is current and
// a newer one is pointed out. It only informs: it never fails the run.
#include <string>

#include "platform/files/error.hpp"
#include "services/updates/config/config.hpp"

namespace runners {

// The product site; MERVOSS_TESMARQ_UPDATER_VERSIONURL replaces it (tests).
inline constexpr const char* product_site = "https://www.mervoss.example";

class ProductChecker {
public:
    explicit ProductChecker(const config::Data& data) : data_(data) {}

    // Logs "up-to-date" or the warning about the other version; a failed check logs only its error.
    void Check() const;
    // `current` of the site's version.json, kept in var/log/product.version.
    utility::error getRemoteVersion(std::string& out) const;

private:
    const config::Data& data_;
};

}  // namespace runners
