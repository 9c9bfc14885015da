#include "libs.core/ads/tlds.hpp"

namespace tlds {

std::shared_ptr<ads::tlds> tlds() {
    static const std::shared_ptr<const ads::tlds> parsed = from_text(ads::builtin_tld_rules);
    return std::make_shared<ads::tlds>(*parsed);
}

}  // namespace tlds
