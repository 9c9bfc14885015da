#pragma once
// br::verdict: the session's decision on a request or a response, produced by the policy processor.
//
// `blocked` is 1 when the transaction must be blocked (the access log writes "block" for it and
// "forward" for 0); filter codes are 1..22 with 23 for none.
#include <cstdint>
#include <string>

namespace br {

struct verdict {
    static constexpr std::uint32_t bypass_none = 0;
    static constexpr std::uint32_t bypass_offered = 1;
    static constexpr std::uint32_t bypass_with_token = 2;

    static constexpr std::uint32_t filter_none = 23;

    std::uint32_t blocked = 0;           // 1 when the transaction must be blocked
    bool as_image = false;               // answer the block with an image instead of an error page
    std::uint32_t bypass = bypass_none;  // 0 none, 1 bypass link, 2 bypass link with token check
    std::uint32_t filter = filter_none;  // code of the blocking filter
    std::string param1;                  // what matched
    std::string param2;                  // detail
    std::string debug;                   // error text when a scan failed

    bool is_blocked() const noexcept { return blocked == 1; }

    friend bool operator==(const verdict&, const verdict&) = default;
};

}  // namespace br
