#pragma once
// The antivirus filter (filter_av): sends the buffered body of a successful response of a chosen
// media type to the antivirus service and blocks what it reports infected, or, when the policy asks
// for it, what could not be scanned cleanly.
#include <memory>
#include <string>
#include <string_view>

#include "include.core/flt/rules.hpp"
#include "libs.core/flt/filter.hpp"

namespace flt::av {

class filter0 final : public response_filter<filter0> {
public:
    explicit filter0(const rule& r);

    // Whether a body of this media type (lower case, as read_body_format gives it) is sent: mode 1 a
    // target prefix and no exclusion prefix, mode 2 no exclusion prefix, any other mode never.
    bool should_scan(std::string_view media_type) const;
    // A multipart/byteranges answer while the filter scans at all: its parts' own types decide.
    bool is_byteranges(std::string_view media_type) const;
    // True when the body would go to the service: a type it scans, enabled, with a client and a body.
    bool would_pause(const std::shared_ptr<flt::engines>& engines, const scan_context& context,
                     const std::shared_ptr<br::request>& request,
                     const std::shared_ptr<br::response>& response) const override;
    // Fail-safe blocks as a failed scan does; otherwise the response passes with the reason noted.
    verdict unavailable(std::string reason) const override;

private:
    friend class response_filter<filter0>;
    bool do_wants_body(const std::shared_ptr<br::response>& response) const;
    verdict do_check_response(const std::shared_ptr<flt::engines>& engines, const scan_context& context,
                              const std::shared_ptr<br::request>& request, const std::shared_ptr<br::response>& response) const;

    const av::rule rule_;
};

std::shared_ptr<filter0> factory(const rule& r);

}  // namespace flt::av
