#include "libs.core/adv/rules.hpp"

#include <stdexcept>

#include "libs.core/adv/lines.hpp"

namespace adv {

rule::~rule() = default;

action http_access::check(const std::shared_ptr<br::request>& request, const std::shared_ptr<br::response>& response,
                          const context& ctx) const {
    transaction t(request, response, ctx);
    return check(t);
}

action http_access::check(transaction& t) const {
    const bool reply_phase = t.response() != nullptr;
    if (reply_phase != (kind == keyword::http_reply_access)) return action::none;
    for (const auto& c : conditions)
        if (t.holds(*c.acl) == c.negated) return action::none;
    return action;
}

}  // namespace adv

namespace rules {

std::shared_ptr<adv::http_access> http_access_factory::create(std::string_view line,
                                                              const std::vector<std::shared_ptr<adv::acl>>& acls) {
    const auto words = adv::split_blanks(line);
    const std::string quoted(line);
    if (words.size() < 3)
        throw std::runtime_error("rules::http_access_factory::create - cannot parse incomplete http_access line: " + quoted);
    auto rule = std::make_shared<adv::http_access>();
    if (words[0] == "http_access")
        rule->kind = adv::http_access::keyword::http_access;
    else if (words[0] == "http_reply_access")
        rule->kind = adv::http_access::keyword::http_reply_access;
    else
        throw std::runtime_error(
            "rules::http_access_factory::create - first element of line must be 'http_access' or 'http_reply_access': " + quoted);
    if (words[1] == "allow")
        rule->action = adv::action::allow;
    else if (words[1] == "deny")
        rule->action = adv::action::deny;
    else
        throw std::runtime_error("rules::http_access_factory::create - action is not 'allow' or 'deny' in line: " + quoted);

    for (std::size_t i = 2; i < words.size(); ++i) {
        auto name = words[i];
        const bool negated = name.front() == '!';
        if (negated) name.remove_prefix(1);
        std::shared_ptr<adv::acl> found;
        for (const auto& a : acls) {
            if (a->name() == name) {
                found = a;
                break;
            }
        }
        if (!found)
            throw std::runtime_error("rules::http_access_factory::create - acl '" + std::string(name) +
                                     "' not defined in line: " + quoted);
        rule->conditions.push_back({std::move(found), negated});
    }
    rule->text = quoted;
    return rule;
}

}  // namespace rules
