#include "libs.core/ads/tlds.hpp"

namespace tlds {

std::shared_ptr<ads::tlds> tlds() { return from_text(ads::builtin_tld_rules); }

}  // namespace tlds
