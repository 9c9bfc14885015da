#pragma once
// The CA reader over a located settings value, so its errors name decrypt.json and the key.
#include <string>

#include "include.core/records/decryption_config.hpp"
#include "libs/kernel_app/server/settings.hpp"

namespace kernel {

network::ca_config load_myca(const std::string& etc, const settings::node& ca);

}  // namespace kernel
