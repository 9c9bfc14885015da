#include "libs.core/app/domain_set.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct case_t {
    std::vector<std::pair<std::string, std::string>> patterns;  // in add order
    std::string host;
    bool found;
    std::string pattern;
    std::string value;
};

class DomainSetCases : public ::testing::TestWithParam<case_t> {};

TEST_P(DomainSetCases, Match) {
    const auto& c = GetParam();
    app::domain_set set;
    for (const auto& [p, v] : c.patterns) set.add(p, v);
    const auto r = set.match(c.host);
    EXPECT_EQ(r.found, c.found) << c.host;
    EXPECT_EQ(r.pattern, c.pattern) << c.host;
    EXPECT_EQ(r.value, c.value) << c.host;
    const auto* e = set.find(c.host);
    EXPECT_EQ(e != nullptr, c.found);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DomainSetCases,
    ::testing::Values(
        // A name alone covers only itself; its suffix form covers the name and every sub-domain.
        case_t{{{"example.com", "A"}}, "mail.example.com", false, "", ""},
        case_t{{{"example.com", "A"}}, "example.com", true, "example.com", "A"},
        case_t{{{".example.com", "A"}}, "mail.example.com", true, ".example.com", "A"},
        case_t{{{".example.com", "A"}}, "example.com", true, "example.com", "A"},
        case_t{{{".example.com", "A"}}, "a.b.mail.example.com", true, ".example.com", "A"},
        case_t{{{".example.com", "A"}}, "badexample.com", false, "", ""},
        // A one-label suffix stores no name: the host com itself is not found.
        case_t{{{".com", "B"}}, "x.com", true, ".com", "B"},
        case_t{{{".com", "B"}}, "com", false, "", ""},
        // Patterns and hosts are compared in lower case; the key is reported in lower case.
        case_t{{{".Example.COM", "A"}}, "MAIL.example.Com", true, ".example.com", "A"},
        // Shortest suffix first.
        case_t{{{".example.com", "A"}, {".com", "B"}}, "x.example.com", true, ".com", "B"},
        // The exact name wins over every suffix.
        case_t{{{".com", "B"}, {"x.example.com", "C"}}, "x.example.com", true, "x.example.com", "C"},
        // The first value stored for a key stays.
        case_t{{{"example.com", "A"}, {"EXAMPLE.com", "B"}}, "example.com", true, "example.com", "A"},
        case_t{{{".example.com", "A"}, {"example.com", "B"}}, "example.com", true, "example.com", "A"},
        // Empty pattern, a lone dot and an empty host store or find nothing.
        case_t{{{"", "A"}, {".", "B"}}, "", false, "", ""},
        case_t{{{".", "B"}}, "a.b", false, "", ""},
        // A host beginning with a dot is tried through the suffix at its first position.
        case_t{{{".example.com", "A"}}, ".example.com", true, ".example.com", "A"},
        // The search ends after a dot at position 1: the whole host "..b" is never a suffix candidate.
        case_t{{{"..b", "A"}}, "..b", false, "", ""},
        case_t{{{".b.c", "A"}}, "a.b.c", true, ".b.c", "A"},
        // A long host (past the stack buffer) is lower-cased all the same.
        case_t{{{".example.com", "A"}}, std::string(300, 'X') + ".EXAMPLE.com", true, ".example.com", "A"}));

}  // namespace
