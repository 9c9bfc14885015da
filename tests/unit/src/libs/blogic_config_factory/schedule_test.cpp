#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "libs/blogic_config_factory/policy_loader.hpp"
#include "tests/unit/support/error_of.hpp"
#include "tests/unit/support/json_edit.hpp"

using br::cfg::policy_loader;
using ostrany::test::edited;
using ostrany::test::error_of;

namespace {

boost::json::value fixture() { return ostrany::test::read_json_fixture("config/schedules.json"); }

TEST(Schedules, FixtureWindowsAndDays) {
    const auto doc = fixture();
    const auto& list = doc.as_array();
    const auto weekdays = policy_loader::load_schedule(list[0]);
    EXPECT_EQ(weekdays.days.to_string(), "0111110");  // Saturday .. Sunday, Sunday is bit 0
    EXPECT_FALSE(weekdays.all_days);
    EXPECT_EQ(weekdays.from.hours, 8u);
    EXPECT_EQ(weekdays.from.minutes, 30u);
    EXPECT_EQ(weekdays.to.minutes, 31u);

    const auto always = policy_loader::load_schedule(list[1]);
    EXPECT_TRUE(always.all_days);
    EXPECT_EQ(always.to.hours, 23u);
    EXPECT_EQ(always.to.minutes, 59u);

    const auto never = policy_loader::load_schedule(list[2]);
    EXPECT_TRUE(never.days.none());
    EXPECT_FALSE(never.all_days);
    EXPECT_EQ(never.from.hours, 9u);  // an integral floating value is a number of hours
}

TEST(Schedules, EachDayKeySetsItsOwnBit) {
    const char* names[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
    for (std::size_t bit = 0; bit < 7; ++bit) {
        auto doc = fixture().as_array()[2];
        doc = edited(doc, std::string("days/") + names[bit], "true");
        const auto s = policy_loader::load_schedule(doc);
        EXPECT_EQ(s.days.count(), 1u) << names[bit];
        EXPECT_TRUE(s.days.test(bit)) << names[bit];
    }
}

TEST(Schedules, OneChangeVariantsFailWithTheirTexts) {
    struct Case {
        const char* path;
        std::optional<std::string> value;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"to", R"({"hours": 8, "minutes": 30})", "policy_loader::load_schedule - from minutes are bigger or equal to to hours"},
        {"to", R"({"hours": 8, "minutes": 29})", "policy_loader::load_schedule - from minutes are bigger or equal to to hours"},
        {"from", R"({"hours": 9, "minutes": 30})", "policy_loader::load_schedule - from hours are bigger than to hours"},
        {"from", R"({"hours": 24, "minutes": 60})", "br::interval - invalid hour"},
        {"to/minutes", "60", "br::interval - invalid minute"},
        {"from/minutes", "-1", "json - key \"minutes\" must be an unsigned integer within 64 bits"},
        {"from/hours", "8.5", "json - key \"hours\" must be an unsigned integer within 64 bits"},
        {"days/sun", std::nullopt, "json - key \"sun\" is missing"},
        {"days/sat", "\"yes\"", "json - key \"sat\" must be true or false"},
        {"to", std::nullopt, "json - key \"to\" is missing"},
    };
    for (const auto& c : cases) {
        const auto doc = edited(fixture().as_array()[0], c.path, c.value);
        EXPECT_EQ(error_of([&] { policy_loader::load_schedule(doc); }), c.error) << c.path;
    }
}

}  // namespace
