#pragma once
// Provisional: the exclusion and bypass detectors of a policy, until the detectors arrive. Every
// phase's exclusion mask is 0: nothing is excluded and no bypass is granted.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "include.core/records/flow.hpp"
#include "include.core/records/request.hpp"

namespace flt { class engines; }

namespace br {

// The bits of br::exclude_flags.
inline constexpr std::uint32_t exclude_decrypt = 0x1;
inline constexpr std::uint32_t exclude_auth = 0x2;
inline constexpr std::uint32_t exclude_filter = 0x4;
inline constexpr std::uint32_t exclude_cache = 0x8;

struct detectors {
    std::uint32_t request_mask(const std::shared_ptr<flt::engines>&, const network::flow_meta&,
                               const br::request&) const {
        return 0;
    }
    // Without the bypass detector (the question of whether to authenticate).
    std::uint32_t auth_mask(const network::flow_meta&, const br::request&) const { return 0; }
    std::uint32_t endpoints_mask(std::uint32_t request_excludes, const std::vector<std::string>&) const {
        return request_excludes;
    }
    std::uint32_t response_mask(const network::flow_meta&, const br::request&, const br::response&) const {
        return 0;
    }
};

}  // namespace br
