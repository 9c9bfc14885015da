#pragma once
// br::verdict: the session's decision on a request or a response.
//
// The first field, `type`, is 0 forward and 1 block (the access log writes "forward", "block", or
// "unknown" for anything else); `blocked()` reads it as a flag. Numbers are signed 32-bit; filter
// codes are 1..22 with 23 for none.
#include <cstdint>
#include <string>

namespace br {

struct verdict {
    static constexpr std::int32_t type_forward = 0;
    static constexpr std::int32_t type_block = 1;
    static constexpr std::int32_t type_modified = 2;  // never produced by the policy processor

    static constexpr std::int32_t bypass_none = 0;
    static constexpr std::int32_t bypass_offered = 1;
    static constexpr std::int32_t bypass_with_token = 2;

    static constexpr std::int32_t filter_none = 23;

    std::int32_t type = type_forward;  // 0 forward, 1 block
    bool as_image = false;             // answer the block with an image instead of an error page
    std::int32_t bypass = bypass_none; // 0 none, 1 bypass link, 2 bypass link with token check
    std::int32_t filter = filter_none; // code of the blocking filter
    std::string param1;                // what was blocked
    std::string param2;                // why it was blocked
    std::string debug;                 // error text when a scan failed

    bool blocked() const noexcept { return type == type_block; }

    friend bool operator==(const verdict&, const verdict&) = default;
};

}  // namespace br
