#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "tests/unit/support/error_of.hpp"

#include "libs.core/br/policies.hpp"
#include "libs.core/flt/engines.hpp"
#include "libs.core/ldap/library.hpp"
#include "libs/kernel_app/filter1.hpp"

namespace {

std::shared_ptr<br::policies> some_policies() {
    br::cfg::policy p;
    p.name = "default";
    p.enabled = true;
    return br::policies_factory::construct({p}, std::make_shared<ldap1::domain>(ldap1::options{}));
}

using ostrany::test::error_of;

TEST(FilterService, RefusesEmptyMembers) {
    auto engines = flt::engines_factory::construct({});
    auto policies = some_policies();
    EXPECT_EQ(error_of([&] { kernel::filter1(nullptr, policies); }), "kernel::filter1 - engines are empty");
    EXPECT_EQ(error_of([&] { kernel::filter1(engines, nullptr); }), "kernel::filter1 - policies are empty");
    EXPECT_EQ(error_of([&] { kernel::filter1(nullptr, nullptr); }), "kernel::filter1 - engines are empty");

    kernel::filter1 filter(engines, policies);
    EXPECT_EQ(error_of([&] { filter.set_engines(nullptr); }), "kernel::filter1 - cannot set empty engines");
    EXPECT_EQ(error_of([&] { filter.set_policies(nullptr); }), "kernel::filter1 - cannot set empty policies");
    EXPECT_EQ(filter.engines(), engines);
    EXPECT_EQ(filter.policies(), policies);
}

TEST(FilterService, CallersKeepTheirCopyAcrossASwap) {
    auto first = flt::engines_factory::construct({});
    kernel::filter1 filter(first, some_policies());
    auto held = filter.engines();
    std::weak_ptr<flt::engines> watch = first;
    first.reset();
    filter.set_engines(flt::engines_factory::construct_all({}));
    EXPECT_FALSE(watch.expired());  // still in use by the caller
    EXPECT_FALSE(filter.engines()->minimal());
    held.reset();
    EXPECT_TRUE(watch.expired());
}

}  // namespace
