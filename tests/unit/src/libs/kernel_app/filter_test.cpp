#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "tests/unit/support/error_of.hpp"
#include "tests/unit/support/json_edit.hpp"

#include "libs.core/br/policies.hpp"
#include "libs.core/flt/engines.hpp"
#include "libs.core/ldap/library.hpp"
#include "libs/kernel_app/construct.hpp"
#include "libs/kernel_app/filter1.hpp"

namespace fs = std::filesystem;
using ostrany::test::error_of;

namespace {

std::shared_ptr<ldap1::domain> a_domain() { return std::make_shared<ldap1::domain>(ldap1::options{}); }

std::shared_ptr<br::policies> some_policies() {
    br::cfg::policy p;
    p.name = "default";
    p.enabled = true;
    return br::policies_factory::construct({p}, a_domain());
}

std::shared_ptr<flt::engines> some_engines() { return std::make_shared<flt::engines>(); }

TEST(FilterService, RefusesEmptyMembersAndKeepsWhatItHolds) {
    auto engines = some_engines();
    auto policies = some_policies();
    EXPECT_EQ(error_of([&] { kernel::filter1(nullptr, policies); }), "kernel::filter1 - engines are empty");
    EXPECT_EQ(error_of([&] { kernel::filter1(engines, nullptr); }), "kernel::filter1 - policies are empty");
    EXPECT_EQ(error_of([&] { kernel::filter1(nullptr, nullptr); }), "kernel::filter1 - engines are empty");

    kernel::filter1 filter(engines, policies);
    EXPECT_EQ(error_of([&] { filter.set_engines(nullptr); }), "kernel::filter1 - cannot set empty engines");
    EXPECT_EQ(error_of([&] { filter.set_policies(nullptr); }), "kernel::filter1 - cannot set empty policies");
    EXPECT_EQ(error_of([&] { filter.set_engines_and_policies(nullptr, some_policies()); }),
              "kernel::filter1 - cannot set empty engines");
    EXPECT_EQ(error_of([&] { filter.set_engines_and_policies(some_engines(), nullptr); }),
              "kernel::filter1 - cannot set empty policies");
    EXPECT_EQ(filter.engines(), engines);
    EXPECT_EQ(filter.policies(), policies);
}

TEST(FilterService, CallersKeepTheirCopyAcrossASwap) {
    auto first = some_engines();
    kernel::filter1 filter(first, some_policies());
    auto held = filter.engines();
    std::weak_ptr<flt::engines> watch = first;
    first.reset();
    auto next = some_engines();
    filter.set_engines_and_policies(next, some_policies());
    EXPECT_FALSE(watch.expired());  // still in use by the scan that took it
    EXPECT_EQ(filter.engines(), next);
    held.reset();
    EXPECT_TRUE(watch.expired());
}

// Engines and policies are one generation: a reader takes both with one copy, and every replacement,
// of one member or both, is a new generation with a higher number that leaves the held one as it was.
TEST(FilterService, EachReplacementIsOneNewGeneration) {
    const auto engines0 = some_engines();
    const auto policies0 = some_policies();
    kernel::filter1 filter(engines0, policies0);
    const auto first = filter.current();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->engines, engines0);
    EXPECT_EQ(first->policies, policies0);

    const auto engines1 = some_engines();
    const auto policies1 = some_policies();
    filter.set_engines_and_policies(engines1, policies1);
    const auto second = filter.current();
    EXPECT_GT(second->number, first->number);
    EXPECT_EQ(second->engines, engines1);
    EXPECT_EQ(second->policies, policies1);
    EXPECT_EQ(first->engines, engines0);  // the held generation keeps its own pair
    EXPECT_EQ(first->policies, policies0);

    const auto engines2 = some_engines();
    filter.set_engines(engines2);
    const auto third = filter.current();
    EXPECT_GT(third->number, second->number);
    EXPECT_EQ(third->engines, engines2);
    EXPECT_EQ(third->policies, policies1);
    filter.set_policies(policies0);
    EXPECT_GT(filter.current()->number, third->number);
    EXPECT_EQ(filter.current()->engines, engines2);
    EXPECT_EQ(filter.current()->policies, policies0);
}

// What a policy set sees when, at its destruction, another thread asks the filter service for its
// policies, as a connection would while the old generation goes.
struct probe {
    br::filter* service = nullptr;
    bool answered = false;
    std::future<void> finished;
};

class probing_policies final : public br::policies {
public:
    explicit probing_policies(probe& p) : inner_(some_policies()), probe_(p) {}
    ~probing_policies() override {
        if (!probe_.service) return;
        auto done = std::make_shared<std::promise<void>>();
        probe_.finished = done->get_future();
        std::thread([service = probe_.service, done] {
            service->policies();
            done->set_value();
        }).detach();
        probe_.answered = probe_.finished.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    }
    const br::cfg::policy& default_policy() const override { return inner_->default_policy(); }
    std::shared_ptr<br::policy> select(const br::identity& who, const br::selection& how) const override {
        return inner_->select(who, how);
    }

private:
    std::shared_ptr<br::policies> inner_;
    probe& probe_;
};

TEST(FilterService, AReplacedGenerationIsDestroyedOutsideTheLock) {
    using setter = std::function<void(kernel::filter1&)>;
    const std::vector<std::pair<const char*, setter>> cases = {
        {"set_policies", [](kernel::filter1& f) { f.set_policies(some_policies()); }},
        {"set_engines_and_policies",
         [](kernel::filter1& f) { f.set_engines_and_policies(some_engines(), some_policies()); }},
    };
    for (const auto& [name, set] : cases) {
        probe p;
        auto filter = std::make_shared<kernel::filter1>(some_engines(), std::make_shared<probing_policies>(p));
        p.service = filter.get();
        set(*filter);
        EXPECT_TRUE(p.answered) << name;
        ASSERT_TRUE(p.finished.valid()) << name;
        p.finished.wait();  // the asking thread is done before the service goes
    }
}

// A temporary installation holding a copy of the shipped configuration and data.
class FilterBuild : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("ostrany-filter-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
        fs::copy(fs::path(OSTRANY_SOURCE_DIR) / "src.res/opt/ostrany/etc", root_ / "etc", fs::copy_options::recursive);
        fs::create_directories(root_ / "var" / "temp");
        fs::copy(fs::path(OSTRANY_SOURCE_DIR) / "src.res/opt/ostrany/var/spool", root_ / "var" / "spool",
                 fs::copy_options::recursive);
        folders_ = {(root_ / "bin").string(), (root_ / "etc").string(), (root_ / "var").string()};
    }
    void TearDown() override { fs::remove_all(root_); }

    boost::json::value shipped(const char* name) const {
        std::ifstream in(root_ / "etc" / name);
        std::stringstream ss;
        ss << in.rdbuf();
        return boost::json::parse(ss.str());
    }
    void write(const char* name, const std::string& text) const { std::ofstream(root_ / "etc" / name, std::ios::trunc) << text; }

    fs::path root_;
    br::folders folders_;
};

TEST_F(FilterBuild, AReloadReplacesBothAndAFailedOneKeepsBoth) {
    const auto domain = a_domain();
    const auto filter = kernel_app::construct_filter(folders_, domain);
    const auto engines0 = filter->engines();
    const auto policies0 = filter->policies();

    kernel_app::reload_filter(folders_, filter, domain);
    const auto engines1 = filter->engines();
    const auto policies1 = filter->policies();
    EXPECT_NE(engines1, engines0);
    EXPECT_NE(policies1, policies0);

    const auto good = shipped("policies.json");
    write("policies.json", boost::json::serialize(ostrany::test::edited(good, "0/enabled", "false")));
    EXPECT_EQ(error_of([&] { kernel_app::reload_filter(folders_, filter, domain); }),
              "br::cfg::policies_loader - no policies loaded");
    EXPECT_EQ(filter->engines(), engines1);
    EXPECT_EQ(filter->policies(), policies1);
}

TEST_F(FilterBuild, ThePolicySetHoldsThePrunedRecords) {
    // Safe browsing and antivirus switched on in the policy. The engines have no safe-browsing key, so
    // safe browsing is off in the policy the sessions get; the antivirus mode of avd.json serves both
    // the engines and the policy, so the antivirus stays on.
    auto doc = ostrany::test::edited(shipped("policies.json"), "0/rules/safe_browsing/enable", "true");
    doc = ostrany::test::edited(doc, "0/rules/av/enable", "true");
    write("policies.json", boost::json::serialize(doc));
    write("av/avd.json", boost::json::serialize(ostrany::test::edited(shipped("av/avd.json"), "mode", "2")));

    const auto domain = a_domain();
    const auto filter = kernel_app::construct_filter(folders_, domain);
    EXPECT_FALSE(filter->policies()->default_policy().rules.gsb);
    EXPECT_EQ(filter->policies()->default_policy().rules.av.mode, 2u);
    kernel_app::reload_filter(folders_, filter, domain);
    EXPECT_FALSE(filter->policies()->default_policy().rules.gsb);
    EXPECT_EQ(filter->policies()->default_policy().rules.av.mode, 2u);
}

TEST_F(FilterBuild, RefusesMissingServices) {
    EXPECT_EQ(error_of([&] { kernel_app::construct_filter(folders_, nullptr); }),
              "kernel_app::construct_filter - domain is null");
    const auto filter = kernel_app::construct_filter(folders_, a_domain());
    EXPECT_EQ(error_of([&] { kernel_app::reload_filter(folders_, nullptr, a_domain()); }),
              "kernel_app::reload_filter - filter is null");
    EXPECT_EQ(error_of([&] { kernel_app::reload_filter(folders_, filter, nullptr); }),
              "kernel_app::reload_filter - domain is null");
}

TEST_F(FilterBuild, ThePolicySetRefusesADefaultPolicyInAnotherCase) {
    write("policies.json", boost::json::serialize(ostrany::test::edited(shipped("policies.json"), "0/name", "\"Default\"")));
    EXPECT_EQ(error_of([&] { kernel_app::construct_filter(folders_, a_domain()); }),
              "policies1::constructor - default policy not found");
}

}  // namespace
