#pragma once
// The exclusion and bypass detectors of a policy: they turn the policy's exclusion lists and a
// client's bypass grants into a transaction's exclusion mask. Built once per policy and
// configuration generation, immutable, shared by every connection of the policy; lookups take no lock.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "include.core/records/policy.hpp"
#include "include.core/utility/ip/ip.hpp"

namespace gray { class engine; }

namespace br {

// The bits of br::exclude_flags.
inline constexpr std::uint32_t exclude_decrypt = 0x1;
inline constexpr std::uint32_t exclude_auth = 0x2;
inline constexpr std::uint32_t exclude_filter = 0x4;
inline constexpr std::uint32_t exclude_cache = 0x8;
inline constexpr std::uint32_t exclude_all = 0xF;

// The address patterns every address text of the policies is recognised by (one parser, shared).
const utility::ip::parser& ip_patterns();

// An IPv6 address by inet_pton's rules, with an optional "%<scope id>"; false for an empty text.
bool parse_ipv6(std::string_view text, utility::ip::address_v6& out);

namespace wl {

// The views only need to live for the call.
struct request_facts {
    std::string_view host;          // without port, canonical
    std::string_view referer_host;
    std::string_view url;           // the absolute URL
    std::string_view app;
    std::int64_t categories = 0;
};

struct endpoint_facts {
    exclude_flags excludes = 0;     // the mask so far
    const std::vector<std::string>* addresses = nullptr;
};

struct response_facts {
    exclude_flags excludes = 0;     // the mask so far
    std::string_view app;
    std::string_view media_type;    // without parameters
};

class detector {
public:
    virtual ~detector() = default;
    virtual exclude_flags check_response(const response_facts& facts) const = 0;
    virtual exclude_flags check_endpoints(const endpoint_facts& facts) const = 0;
    virtual exclude_flags check_request(const request_facts& facts) const = 0;
};

struct detector_factory {
    // Fails on an invalid range, a malformed application spec or a URL pattern RE2 refuses, with the
    // text of the part that refused it.
    static std::shared_ptr<const detector> construct(const config& config);
};

}  // namespace wl

namespace gl {

struct facts {
    std::string_view host;
    std::string_view referer_host;
    std::string_view client;        // user name directly followed by the client address
    std::string_view token;         // the presented bypass token, possibly empty
};

class detector {
public:
    virtual ~detector() = default;
    // 0x4 when the engine lets the client past this host (a grant held, or one made for its token).
    virtual exclude_flags check(const std::shared_ptr<gray::engine>& engine, const facts& facts) const = 0;
};

struct detector_factory {
    static std::shared_ptr<const detector> construct(const config& config);
};

}  // namespace gl

// Both detectors of one policy, in this order.
struct detectors {
    std::shared_ptr<const wl::detector> exclusions;
    std::shared_ptr<const gl::detector> bypass;
};

}  // namespace br
