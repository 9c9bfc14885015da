#include "libs.core/adv/engine.hpp"

#include <stdexcept>
#include <vector>

#include "libs.core/adv/groups.hpp"
#include "libs.core/adv/lines.hpp"
#include "libs.core/adv/rules.hpp"

namespace adv {

engine::~engine() = default;

namespace {

class engine1 final : public engine {
public:
    engine1(std::vector<std::shared_ptr<const http_access>> rules, std::size_t slots, const std::vector<std::shared_ptr<acl>>& acls)
        : rules_(std::move(rules)), slots_(slots), groups_(acls) {}

    decision evaluate(const std::shared_ptr<br::request>& request, const std::shared_ptr<br::response>& response,
                      const context& ctx) const override {
        if (!request && !response) return {action::none, {}};
        transaction t(request, response, ctx, slots_, &groups_);
        for (const auto& r : rules_) {
            const auto a = r->check(t);
            if (a != action::none) return {a, r->text};
        }
        return {action::allow, {}};
    }

private:
    std::vector<std::shared_ptr<const http_access>> rules_;
    std::size_t slots_;
    pattern_groups groups_;
};

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

std::shared_ptr<engine> engine_factory::construct(std::string_view text) {
    std::vector<std::shared_ptr<acl>> acls;
    std::vector<std::string_view> rule_lines;
    for (const auto raw : split_lines(text)) {
        const auto line = clean_line(raw);
        if (line.empty()) continue;
        if (!starts_with(line, "acl")) {
            rule_lines.push_back(line);
            continue;
        }
        auto a = acls::factory::create(line);
        for (const auto& known : acls)
            if (known->name() == a->name()) throw std::runtime_error("acl '" + a->name() + "' is already defined");
        acls.push_back(std::move(a));
    }
    // The built-in acl comes last, so a configured acl named "all" is the one rules find.
    acls.push_back(std::make_shared<all>());

    std::vector<std::shared_ptr<const http_access>> rules;
    for (const auto line : rule_lines) {
        // Keywords are case-sensitive; any other line is not a rule.
        if (starts_with(line, "http_access") || starts_with(line, "http_reply_access"))
            rules.push_back(rules::http_access_factory::create(line, acls));
    }

    // Each acl gets a slot for its answer within an evaluation.
    std::size_t slots = 0;
    for (const auto& a : acls) a->set_slot(slots++);
    return std::make_shared<engine1>(std::move(rules), slots, acls);
}

}  // namespace adv
