#include "libs.core/adv/groups.hpp"

#include <map>
#include <typeindex>

#include <re2/set.h>

#include "libs.core/adv/pattern_options.hpp"

namespace adv {

struct pattern_groups::group {
    const pattern_acl* subject_of = nullptr;  // any acl of the group: they share the subject
    std::unique_ptr<RE2::Set> set;
    std::vector<std::size_t> slot_of_pattern;
    std::vector<std::size_t> slots;
};

pattern_groups::pattern_groups(const std::vector<std::shared_ptr<acl>>& acls) {
    std::map<std::type_index, std::vector<const pattern_acl*>> by_type;
    for (const auto& a : acls)
        if (const auto* p = dynamic_cast<const pattern_acl*>(a.get()); p && a->slot() != acl::no_slot)
            by_type[std::type_index(typeid(*p))].push_back(p);
    for (const auto& [type, members] : by_type) {
        if (members.size() < 2) continue;
        auto g = std::make_unique<group>();
        g->subject_of = members.front();
        g->set = std::make_unique<RE2::Set>(pattern_options(), RE2::ANCHOR_BOTH);
        bool ok = true;
        for (const auto* m : members) {
            g->slots.push_back(m->slot());
            for (const auto& source : m->patterns.sources()) {
                ok = ok && g->set->Add(source, nullptr) >= 0;
                g->slot_of_pattern.push_back(m->slot());
            }
        }
        if (!ok || !g->set->Compile()) continue;
        for (const auto slot : g->slots) {
            if (slot >= group_of_slot_.size()) group_of_slot_.resize(slot + 1, -1);
            group_of_slot_[slot] = static_cast<int>(groups_.size());
        }
        groups_.push_back(std::move(g));
    }
}

pattern_groups::~pattern_groups() = default;

bool pattern_groups::answer(std::size_t slot, transaction& t, std::int8_t* answers) const {
    if (slot >= group_of_slot_.size() || group_of_slot_[slot] < 0) return false;
    const auto& g = *groups_[static_cast<std::size_t>(group_of_slot_[slot])];
    const auto subject = g.subject_of->subject(t);
    std::vector<int> matched;
    if (!subject.empty()) {
        RE2::Set::ErrorInfo info{};
        if (!g.set->Match(subject, &matched, &info) && info.kind != RE2::Set::kNoError) return false;
    }
    for (const auto s : g.slots) answers[s] = 0;
    for (const auto i : matched) answers[g.slot_of_pattern[static_cast<std::size_t>(i)]] = 1;
    return true;
}

}  // namespace adv
