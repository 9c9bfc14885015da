// The schedules of a policy.
#include "libs/blogic_config_factory/policy_loader.hpp"

#include <stdexcept>

#include <boost/json/value.hpp>

#include "include.core/utility/json/place.hpp"
#include "include.core/utility/json/required.hpp"

namespace br::cfg {

namespace {

interval load_interval(const boost::json::object& obj, std::string_view key) {
    const auto& o = utility::json::get_object(obj, key);
    const auto hours = utility::json::get_uint64(o, "hours");
    const auto minutes = utility::json::get_uint64(o, "minutes");
    return interval(hours, minutes);
}

}  // namespace

schedule policy_loader::load_schedule(const boost::json::value& value) {
    namespace json = utility::json;
    const auto& obj = json::as_object(value, "a schedule");
    const auto& days = json::get_object(obj, "days");

    schedule s;
    // Bits follow the local calendar's day numbering, Sunday first.
    static constexpr const char* names[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
    static constexpr std::size_t bits[] = {1, 2, 3, 4, 5, 6, 0};
    for (std::size_t i = 0; i < 7; ++i)
        if (json::get_bool(days, names[i])) s.days.set(bits[i]);
    s.all_days = s.days.all();

    s.from = load_interval(obj, "from");
    s.to = load_interval(obj, "to");
    // Two keys together are at fault: the schedule that holds them is named.
    if (s.to.hours < s.from.hours)
        json::refuse_near(obj, "policy_loader::load_schedule - from hours are bigger than to hours");
    if (s.to.hours == s.from.hours && s.to.minutes <= s.from.minutes)
        json::refuse_near(obj, "policy_loader::load_schedule - from minutes are bigger or equal to to hours");
    return s;
}

void policy_loader::merge_exclusions(wl::config& target, const wl::config& source) {
    // map::insert keeps an entry the target already holds.
    target.domains.insert(source.domains.begin(), source.domains.end());
    target.referers.insert(source.referers.begin(), source.referers.end());
    target.ips_v4.insert(source.ips_v4.begin(), source.ips_v4.end());
    target.subnets_v4.insert(source.subnets_v4.begin(), source.subnets_v4.end());
    target.ranges_v4.insert(source.ranges_v4.begin(), source.ranges_v4.end());
    target.ips_v6.insert(source.ips_v6.begin(), source.ips_v6.end());
    target.subnets_v6.insert(source.subnets_v6.begin(), source.subnets_v6.end());
    target.ranges_v6.insert(source.ranges_v6.begin(), source.ranges_v6.end());
    target.request_uris.insert(source.request_uris.begin(), source.request_uris.end());
    target.content_types.insert(source.content_types.begin(), source.content_types.end());
    target.apps.insert(source.apps.begin(), source.apps.end());
    target.categories.insert(source.categories.begin(), source.categories.end());
}

}  // namespace br::cfg
