#pragma once
// The access rules: "http_access" and "http_reply_access" lines that allow or deny a transaction
// when every acl they name holds (or, written with "!", does not).
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs.core/adv/acl.hpp"

namespace adv {

struct condition {
    std::shared_ptr<adv::acl> acl;
    bool negated = false;
};

class rule {
public:
    virtual ~rule();
    virtual action check(const std::shared_ptr<br::request>& request, const std::shared_ptr<br::response>& response,
                         const context& ctx) const = 0;
    virtual action check(transaction& t) const = 0;
};

class http_access final : public rule {
public:
    // http_access rules judge requests (the request and endpoint phases), http_reply_access rules
    // responses; a rule is never checked in the other kind of phase.
    enum class keyword { http_access, http_reply_access };

    adv::action check(const std::shared_ptr<br::request>& request, const std::shared_ptr<br::response>& response,
                 const context& ctx) const override;
    // The rule's action when it applies to the phase and every condition holds, else none; the
    // conditions after the first that fails are not asked.
    adv::action check(transaction& t) const override;

    std::string text;  // the cleaned line
    adv::action action = adv::action::deny;
    keyword kind = keyword::http_access;
    std::vector<condition> conditions;
};

}  // namespace adv

namespace rules {

struct http_access_factory {
    // Builds the rule of one cleaned rule line; its acls are looked up by name in `acls`, the first
    // of a name winning.
    static std::shared_ptr<adv::http_access> create(std::string_view line,
                                                    const std::vector<std::shared_ptr<adv::acl>>& acls);
};

}  // namespace rules
