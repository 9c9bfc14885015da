#pragma once
// The advanced-rules engine of one policy's rule text: acl lines define named tests, http_access and
// http_reply_access lines allow or deny by them. Built whole or not at all; immutable afterwards,
// so evaluations on any number of threads take no lock.
#include <memory>
#include <string_view>

#include "include.core/records/request.hpp"
#include "libs.core/adv/context.hpp"

namespace adv {

class engine {
public:
    virtual ~engine();
    // The first rule that applies to the phase (no response: request or endpoints; a response: the
    // response phase) and decides; {allow, ""} when none does, {none, ""} without request and response.
    // A protocol error of the request helpers leaves as it is.
    virtual decision evaluate(const std::shared_ptr<br::request>& request, const std::shared_ptr<br::response>& response,
                              const context& ctx) const = 0;
};

struct engine_factory {
    // Throws std::runtime_error (or the number conversion's error) for a text it cannot build.
    static std::shared_ptr<engine> construct(std::string_view text);
};

}  // namespace adv
