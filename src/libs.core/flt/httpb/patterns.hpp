#pragma once
// An ordered list of regular expressions with the texts they answer, each matched against the whole
// subject. The answer is the first pattern in list order that matches. One combined automaton (an RE2
// set) tells which patterns match in a single pass; when it cannot answer (its memory budget ran
// out), the patterns are tried one by one, which gives the same answer.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs.core/flt/httpb/addresses.hpp"

namespace re2 { class RE2; }

namespace httpb {

class pattern_list {
public:
    pattern_list();
    // Keyed by the pattern text, in the map's (byte) order; values are the answer texts. Throws for a
    // pattern RE2 refuses.
    pattern_list(const std::map<std::string, std::string>& patterns, bool case_sensitive);
    ~pattern_list();
    pattern_list(pattern_list&&) noexcept;
    pattern_list& operator=(pattern_list&&) noexcept;

    hit find(std::string_view subject) const;
    // The plain walk: one full match per pattern, in order.
    hit find_each(std::string_view subject) const;
    bool empty() const;

private:
    struct compiled;
    std::unique_ptr<const compiled> compiled_;
};

}  // namespace httpb
