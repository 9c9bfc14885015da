#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs.core/br/policies.hpp"
#include "libs.core/ldap/library.hpp"
#include "tests/unit/support/error_of.hpp"

namespace {

using ostrany::test::error_of;

br::cfg::policy named(const char* name) {
    br::cfg::policy p;
    p.name = name;
    p.enabled = true;
    return p;
}

TEST(PolicySet, TheDefaultPolicyIsTheOneNamedExactlyDefault) {
    auto domain = std::make_shared<ldap1::domain>(ldap1::options{});
    auto office = named("office");
    office.skip_auth = true;
    auto def = named("default");
    def.priority = 9;
    const auto set = br::policies_factory::construct({office, def}, domain);
    EXPECT_EQ(set->default_policy().name, "default");
    EXPECT_EQ(set->default_policy().priority, 9);

    // The loader takes any case; the policy set does not.
    for (const char* other : {"Default", "DEFAULT", "default "})
        EXPECT_EQ(error_of([&] { br::policies_factory::construct({office, named(other)}, domain); }),
                  "policies1::constructor - default policy not found")
            << other;
}

TEST(PolicySet, RefusesAnEmptyListAndAMissingDomain) {
    auto domain = std::make_shared<ldap1::domain>(ldap1::options{});
    EXPECT_EQ(error_of([&] { br::policies_factory::construct({}, domain); }),
              "policies_factory::construct - configuration contains no policies");
    EXPECT_EQ(error_of([&] { br::policies_factory::construct({named("default")}, nullptr); }),
              "policies_factory::construct - ldap domain pointer is null");
}

}  // namespace
