#pragma once
// The pattern acls of one engine that test the same subject (all url_regex acls, all browser acls, …),
// matched together: one pass over the subject answers every acl of the group.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "libs.core/adv/acl.hpp"

namespace re2 {
class RE2;
}

namespace adv {

class pattern_groups {
public:
    // `acls` carry their slots already. A group is made for two or more acls of one type whose patterns
    // combine; the others are matched on their own.
    explicit pattern_groups(const std::vector<std::shared_ptr<acl>>& acls);
    ~pattern_groups();

    // Writes the answer of every acl in the group of `slot` into `answers` (indexed by slot) and
    // returns true; false when the slot has no group or the combined pass could not answer (its
    // automaton ran out of memory), the answers then untouched.
    bool answer(std::size_t slot, transaction& t, std::int8_t* answers) const;

private:
    struct group;
    std::vector<std::unique_ptr<const group>> groups_;
    std::vector<int> group_of_slot_;  // -1: none
};

}  // namespace adv
