#pragma once
// The list filters of the request chain: the hash blocklists (filter_iwf, filter_ctiru) look the
// request's absolute URL up by its prefixes' digests; the URL lists (filter_ads, filter_prv) ask the
// ad-blocking kernel with the lists the policy enables.
#include <cstdint>
#include <memory>
#include <string>

#include "include.core/flt/rules.hpp"
#include "libs.core/ads/engine.hpp"
#include "libs.core/flt/filter.hpp"

namespace flt::blt {

class filter0 final : public request_filter<filter0> {
public:
    filter0(std::int32_t type, rule on);

private:
    friend class request_filter<filter0>;
    verdict do_check_request(const std::shared_ptr<flt::engines>& engines, const scan_context& context,
                             const std::shared_ptr<br::request>& request) const;

    const std::int32_t type_;
};

// Type 16 (IWF) or 7 (CTIRU); any other throws.
std::shared_ptr<filter0> factory(std::int32_t type, rule on);

}  // namespace flt::blt

namespace flt::urlb {

// The request as the URL-block engine sees it: no resource type (the proxy cannot see it), the
// Referer made absolute, X-Requested-With for XMLHttpRequest.
ads::block::request request_info(const std::shared_ptr<br::request>& request);

class filter0 final : public request_filter<filter0> {
public:
    filter0(std::int32_t type, const rule& lists);

private:
    friend class request_filter<filter0>;
    verdict do_check_request(const std::shared_ptr<flt::engines>& engines, const scan_context& context,
                             const std::shared_ptr<br::request>& request) const;

    const rule lists_;
    const std::int32_t type_;
};

// Type 1 (ads) or 19 (privacy); any other throws.
std::shared_ptr<filter0> factory(std::int32_t type, const rule& lists);

}  // namespace flt::urlb
