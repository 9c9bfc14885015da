#pragma once
// The HTML filter (filter_htm): walks a successful HTML page whose body the proxy holds whole with the
// page adapter, classifies the text it collected, and then blocks the page, replaces the body with the
// rewritten page (sent without content coding), or leaves the response as it came.
#include <memory>
#include <string>

#include "include.core/flt/rules.hpp"
#include "libs.core/flt/filter.hpp"

namespace flt::htm {

class filter0 final : public response_filter<filter0> {
public:
    explicit filter0(const rule& r);

    const rule& settings() const { return rule_; }

private:
    friend class response_filter<filter0>;
    bool do_wants_body(const std::shared_ptr<br::response>& response) const;
    verdict do_check_response(const std::shared_ptr<flt::engines>& engines, const scan_context& context,
                              const std::shared_ptr<br::request>& request, const std::shared_ptr<br::response>& response) const;

    const htm::rule rule_;
};

std::shared_ptr<filter0> factory(const rule& r);

// Makes `body`, the page written back in `encoding`, the response's body: the Content-Type names the
// encoding, the content coding is gone, a Content-Length present says the new length, and the headers
// that vouch for the old bytes (ETag, Content-MD5, Digest, Repr-Digest) are dropped.
void adopt_rewritten_page(br::response& response, const std::string& encoding, std::shared_ptr<std::string> body);

}  // namespace flt::htm
