#include "services/updates/update/update.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "temp_tree.hpp"
#include "updates/capture_log.hpp"

namespace {

using runners::Outcome;
using updates_test::capture_log;

Outcome ok(int code) { return Outcome{code, {}, false}; }
Outcome gated() { return Outcome{runners::up_to_date, {}, true}; }
Outcome fail(const char* why = "broken") { return Outcome{runners::failed, utility::error(why), false}; }

TEST(UpdaterFold, RestartOverReloadOverNothing) {
    const struct {
        const char* name;
        std::vector<Outcome> outcomes;
        int code;
        int failed;
    } cases[] = {
        {"nothing ran", {}, 10, 0},
        {"all disabled", {gated(), gated(), gated()}, 10, 0},
        {"only apps installs", {gated(), ok(5), gated()}, 5, 0},
        {"categories and ccadb install", {ok(0), gated(), ok(5)}, 5, 0},
        {"restart first, reload after", {ok(5), ok(0)}, 5, 0},
        {"only geoip installs", {ok(10), ok(0), ok(10)}, 0, 0},
        {"all unchanged", {ok(10), ok(10)}, 10, 0},
        {"categories fails, adblock installs", {fail(), ok(0)}, 0, 1},
        {"a failure beside an unchanged module", {fail(), ok(10), gated()}, 10, 1},
        {"every enabled module fails", {fail(), fail(), gated()}, 1, 2},
        {"a failure beside modules not due yet", {gated(), fail()}, 1, 1},
        {"a failed module's code is ignored", {Outcome{5, utility::error("x"), false}, ok(10)}, 10, 1},
    };
    for (const auto& c : cases) {
        const auto f = update::Fold(c.outcomes);
        EXPECT_EQ(f.code, c.code) << c.name;
        EXPECT_EQ(f.failed, c.failed) << c.name;
    }
}

class FakeModule final : public runners::Module {
public:
    FakeModule(const char* name, bool enable, Outcome o, std::vector<std::string>& order)
        : Module(name, enable), outcome_(std::move(o)), order_(order) {}

protected:
    Outcome retrieve_enabled() override {
        order_.push_back(name());
        return outcome_;
    }

private:
    Outcome outcome_;
    std::vector<std::string>& order_;
};

TEST(Updater, FailedModulesAreWarnedAboutAndTheRunGoesOn) {
    config::Data data;
    std::vector<std::string> order;
    std::vector<update::Member> members;
    members.push_back({std::make_unique<FakeModule>("categories", true, fail("db URL is empty"), order),
                       "warning: categories database update failed, error '{}', ignoring and continuing ..."});
    members.push_back({std::make_unique<FakeModule>("apps", false, ok(5), order), "apps '{}'"});
    members.push_back({std::make_unique<FakeModule>("adblock", true, ok(0), order), "adblock '{}'"});
    int notices = 0;
    update::Updater u(data, [&] { ++notices; }, std::move(members));
    capture_log log;
    EXPECT_EQ(u.Run(), 0);
    EXPECT_EQ(u.failed(), 1);
    EXPECT_EQ(notices, 1);
    EXPECT_EQ(order, (std::vector<std::string>{"categories", "adblock"}));
    const std::vector<std::string> expected = {
        ">>>", ">>> updating categories module ...", ">>>", "warning:",
        "warning: categories database update failed, error 'db URL is empty', ignoring and continuing ...",
        "warning:", ">>>", ">>> updating apps module ...", ">>>", "module is disabled, nothing to do", ">>>",
        ">>> updating adblock module ...", ">>>", "1 module(s) failed, see the warnings above"};
    EXPECT_EQ(log.lines(), expected);
}

// An installation of its own, and a product site that answers nothing.
struct SandboxedRun {
    services_test::temp_tree tree;
    services_test::scoped_env site{"MERVOSS_TESMARQ_UPDATER_VERSIONURL", std::string("http://127.0.0.1:1")};
    services_test::scoped_env token{"MERVOSS_TESMARQ_UPDATER_IP2LOCATIONTOKEN", std::nullopt};
    config::Data data;
    SandboxedRun() {
        tree.mkdir("var/log");
        tree.mkdir("var/spool");
        data.DataDir = tree.root();
        data.BinDir = tree.root();
    }
};

TEST(Updater, TheRealRunnersAreNineDisabledModulesInOrder) {
    SandboxedRun sandbox;
    const auto& data = sandbox.data;
    auto u = update::NewUpdater(data);
    capture_log log;
    EXPECT_EQ(u->Run(), 10);
    std::vector<std::string> titles;
    int disabled = 0;
    for (const auto& l : log.lines()) {
        if (l.rfind(">>> updating ", 0) == 0) titles.push_back(l);
        if (l == "module is disabled, nothing to do") ++disabled;
    }
    EXPECT_EQ(titles, (std::vector<std::string>{
                          ">>> updating categories module ...", ">>> updating apps module ...",
                          ">>> updating custom_categories module ...", ">>> updating privacy module ...",
                          ">>> updating adblock module ...", ">>> updating ccadb module ...",
                          ">>> updating geoip module ...", ">>> updating iwf module ...",
                          ">>> updating ctiru module ..."}));
    EXPECT_EQ(disabled, 9);
}

TEST(Updater, AnEnabledModuleThatFailsFailsTheRunAlone) {
    SandboxedRun sandbox;
    sandbox.data.params.runners.GeoIp.Enable = true;
    auto u = update::NewUpdater(sandbox.data);
    capture_log log;
    EXPECT_EQ(u->Run(), 1);
    const auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "warning: geoip update failed, error 'authentication token is empty', ignoring and "
                        "continuing ..."),
              lines.end());
    EXPECT_EQ(lines.back(), "1 module(s) failed, see the warnings above");
}

}  // namespace
