#pragma once
// The advanced-rules filter (filter_adv): the policy's own acl and http_access lines, judged on the
// request head, on the origin's resolved addresses and on a successful response head. A rule that
// denies blocks; the engine is built once with the filter, so a text it refuses fails the building
// of the policy, never a connection.
#include <memory>
#include <string>
#include <vector>

#include "include.core/flt/rules.hpp"
#include "libs.core/adv/context.hpp"
#include "libs.core/flt/filter.hpp"

namespace adv { class engine; }

namespace flt::adv {

class filter0 final : public base_filter<filter0> {
public:
    // Throws the engine factory's error for a text it cannot build.
    explicit filter0(const rule& text);

    verdict check_request(const std::shared_ptr<flt::engines>& engines, const scan_context& context,
                          const std::shared_ptr<br::request>& request) const override;
    verdict check_endpoints(const std::shared_ptr<flt::engines>& engines, const scan_context& context,
                            const std::shared_ptr<br::request>& request,
                            const std::vector<std::string>& addresses) const override;
    bool wants_body(const std::shared_ptr<br::response>& response) const override;
    verdict check_response(const std::shared_ptr<flt::engines>& engines, const scan_context& context,
                           const std::shared_ptr<br::request>& request, const std::shared_ptr<br::response>& response) const override;

    // What the engine is told in each phase. Request and response: the origin's address alone (even
    // when empty); endpoints: every resolved address once. Inside a tunnel, its CONNECT port.
    static ::adv::context request_context(const scan_context& context, const br::request& request);
    static ::adv::context endpoints_context(const scan_context& context, const br::request& request,
                                            const std::vector<std::string>& addresses);

private:
    verdict evaluate(const ::adv::context& info, const std::shared_ptr<br::request>& request,
                     const std::shared_ptr<br::response>& response) const;

    const std::string text_;
    const std::shared_ptr<const ::adv::engine> engine_;  // present exactly when the text is not empty
};

std::shared_ptr<filter0> factory(const rule& text);

}  // namespace flt::adv
