// The policy set: priorities, the default policy, schedules, user names and client addresses.
#include <chrono>
#include <ctime>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libs.core/br/matcher.hpp"
#include "libs.core/br/policies.hpp"
#include "libs.core/br/processor.hpp"
#include "libs.core/ldap/library.hpp"
#include "tests/unit/src/libs.core/ldap/scripted.hpp"
#include "tests/unit/support/addresses.hpp"
#include "tests/unit/support/error_of.hpp"

namespace {

using ostrany::test::error_of;
namespace ip = utility::ip;

using ostrany::test::v4;
using ostrany::test::v6;

std::shared_ptr<ldap1::domain> domain() { return std::make_shared<ldap1::domain>(ldap1::options{}); }

std::shared_ptr<ldap1::domain> scripted_domain(ldap_test::scripted_directory& dir) {
    ldap1::options o;
    o.dc1.address = "dc1";
    o.search_cache_time = 0;
    return std::make_shared<ldap1::domain>(o, dir.factory());
}

br::cfg::policy named(const char* name, std::int64_t priority = 0) {
    br::cfg::policy p;
    p.name = name;
    p.enabled = true;
    p.priority = priority;
    return p;
}

br::cfg::schedule on(std::initializer_list<int> days, int h1, int m1, int h2, int m2) {
    br::cfg::schedule s;
    for (int d : days) s.days.set(static_cast<std::size_t>(d));
    s.all_days = s.days.all();
    s.from = br::interval(static_cast<std::uint64_t>(h1), static_cast<std::uint64_t>(m1));
    s.to = br::interval(static_cast<std::uint64_t>(h2), static_cast<std::uint64_t>(m2));
    return s;
}

// (name, reason) of the policy a set chooses.
std::pair<std::string, std::string> chosen(const br::policies& set, const br::identity& who) {
    auto p = std::dynamic_pointer_cast<br::processor>(set.select(who));
    EXPECT_TRUE(p);
    return {p->get_name(), p->reason()};
}

TEST(PolicySet, TheDefaultPolicyIsTheOneNamedExactlyDefault) {
    auto office = named("office");
    office.skip_auth = true;
    auto def = named("default", 9);
    const auto set = br::policies_factory::construct({office, def}, domain());
    EXPECT_EQ(set->default_policy().name, "default");
    EXPECT_EQ(set->default_policy().priority, 9);
    // The default policy's own members are never consulted; a policy without members matches nobody.
    def.members.user_names = {"bob"};
    const auto again = br::policies_factory::construct({office, def}, domain());
    EXPECT_EQ(chosen(*again, {"10.0.0.1", "bob"}), std::make_pair(std::string("default"), std::string("default")));

    // The loader takes any case; the policy set does not.
    for (const char* other : {"Default", "DEFAULT", "default "})
        EXPECT_EQ(error_of([&] { br::policies_factory::construct({office, named(other)}, domain()); }),
                  "policies1::constructor - default policy not found")
            << other;
}

TEST(PolicySet, RefusesAnEmptyListAMissingDomainAndAnInvalidRange) {
    EXPECT_EQ(error_of([&] { br::policies_factory::construct({}, domain()); }),
              "policies_factory::construct - configuration contains no policies");
    EXPECT_EQ(error_of([&] { br::policies_factory::construct({named("default")}, nullptr); }),
              "policies_factory::construct - ldap domain pointer is null");
    auto office = named("office");
    office.members.ranges_v4.insert({v4("10.0.0.9"), v4("10.0.0.1")});
    EXPECT_EQ(error_of([&] { br::policies_factory::construct({office, named("default")}, domain()); }),
              "matcher_range::append - cannot append invalid range, from must be <= to");
    auto six = named("six");
    six.members.ranges_v6.insert({v6("::9"), v6("::1")});
    EXPECT_EQ(error_of([&] { br::policies_factory::construct({six, named("default")}, domain()); }),
              "matcher_range::append - cannot append invalid range, from must be <= to");
}

TEST(PolicySet, HigherPrioritiesFirstEqualOnesInFileOrderNegativeOnesLast) {
    auto all = [](const char* name, std::int64_t priority) {
        auto p = named(name, priority);
        p.members.subnets_v4.insert({v4("0.0.0.0"), 0});
        return p;
    };
    struct row {
        std::vector<br::cfg::policy> list;
        const char* expected;
    };
    const row rows[] = {
        {{all("low", 1), all("high", 5)}, "high"},
        {{all("first", 3), all("second", 3)}, "first"},
        {{all("second", 3), all("first", 3)}, "second"},
        {{all("negative", -1), all("zero", 0)}, "zero"},
        {{all("minus-two", -2), all("minus-one", -1)}, "minus-one"},
        {{all("only-negative", -7)}, "only-negative"},
    };
    for (const auto& r : rows) {
        auto list = r.list;
        list.push_back(named("default", 100));
        const auto set = br::policies_factory::construct(list, domain());
        EXPECT_EQ(chosen(*set, {"10.0.0.1", ""}).first, r.expected);
    }
}

TEST(Matcher, Schedules) {
    br::cfg::members members;
    members.user_names = {"bob"};
    const br::identity bob{"", "bob"};
    const auto monday_office = on({1}, 8, 0, 17, 0);
    struct row {
        std::vector<br::cfg::schedule> schedules;
        br::now at;
        bool expected;
    };
    const row rows[] = {
        {{monday_office}, {1, 8, 0}, true},
        {{monday_office}, {1, 7, 59}, false},
        {{monday_office}, {1, 17, 0}, true},  // through 17:00:59
        {{monday_office}, {1, 17, 1}, false},
        {{monday_office}, {2, 12, 0}, false},  // another day
        {{on({0, 1, 2, 3, 4, 5, 6}, 0, 0, 23, 59)}, {6, 23, 59}, true},
        {{on({0, 1, 2, 3, 4, 5, 6}, 0, 0, 23, 59)}, {0, 0, 0}, true},
        {{on({2}, 8, 0, 9, 0), on({3}, 8, 0, 9, 0)}, {1, 8, 30}, false},  // all inactive
        {{on({2}, 8, 0, 9, 0), on({1}, 8, 0, 9, 0)}, {1, 8, 30}, true},
        {{}, {4, 3, 0}, true},
    };
    for (const auto& r : rows) {
        const br::matcher m(members, domain(), r.schedules);
        EXPECT_EQ(m.match(r.at, bob.user_name, bob).matched, r.expected)
            << r.at.weekday << " " << r.at.hour << ":" << r.at.minute;
    }
}

TEST(Matcher, UserNamesIgnoreAsciiCaseAndTheReasonIsLowerCased) {
    br::cfg::members members;
    members.user_names = {"Alice.Smith@Corp"};
    const br::matcher m(members, domain(), {});
    for (const char* name : {"alice.smith@corp", "ALICE.SMITH@CORP", "aLiCe.SmItH@cOrP"}) {
        const auto r = m.match({}, name, {"10.0.0.1", name});
        EXPECT_TRUE(r.matched) << name;
        EXPECT_EQ(r.reason, "alice.smith@corp");
    }
    EXPECT_FALSE(m.match({}, "", {"10.0.0.1", ""}).matched);
    EXPECT_FALSE(m.match({}, "alice", {"10.0.0.1", "alice"}).matched);
    // Only ASCII letters fold.
    br::cfg::members umlaut;
    umlaut.user_names = {"J\xc3\x96RG"};
    EXPECT_FALSE(br::matcher(umlaut, domain(), {}).match({}, "j\xc3\xb6rg", {"", "j\xc3\xb6rg"}).matched);
    std::set<std::string> set;
    br::insert_lowercase(set, "MiXed");
    std::string found;
    EXPECT_TRUE(br::find_lowercase(set, "MIXED", found));
    EXPECT_EQ(found, "mixed");
    EXPECT_FALSE(br::find_lowercase(set, "", found));
}

TEST(Matcher, ClientAddresses) {
    br::cfg::members m;
    m.ips_v4 = {v4("192.168.1.10")};
    m.ranges_v4 = {{v4("10.0.0.1"), v4("10.0.0.9")}};
    m.subnets_v4 = {{v4("172.16.99.99"), 12}};  // host bits are cleared
    m.ips_v6 = {v6("2001:db8::1"), v6("fe80::1%3")};
    m.ranges_v6 = {{v6("2001:db8::100"), v6("2001:db8::1ff")}, {v6("fe80::10%2"), v6("fe80::20%2")}};
    m.subnets_v6 = {{v6("2001:db8:aa::"), 48}, {v6("2001:db8:bb::5"), 128}};
    struct row {
        const char* ip;
        const char* reason;  // nullptr: no match
    };
    const row rows[] = {
        {"192.168.1.10", "exact match of IPv4 192.168.1.10"},
        {"192.168.1.11", nullptr},
        {"10.0.0.1", "range match of IPv4 10.0.0.1"},
        {"10.0.0.9", "range match of IPv4 10.0.0.9"},
        {"10.0.0.10", nullptr},
        {"172.31.255.255", "subnet match of IPv4 172.31.255.255"},
        {"172.32.0.0", nullptr},
        {"2001:db8::1", "exact match of IPv6 2001:db8::1"},
        {"2001:DB8:0::1", "exact match of IPv6 2001:DB8:0::1"},  // the client's text, unchanged
        {"fe80::1%3", "exact match of IPv6 fe80::1%3"},
        {"fe80::1", nullptr},       // the zone must be equal too
        {"fe80::1%4", nullptr},
        {"2001:db8::180", "range match of IPv6 2001:db8::180"},
        {"fe80::15%2", "range match of IPv6 fe80::15%2"},
        // Ranges compare the bytes first, then the zone: only at the ends does the zone decide.
        {"fe80::20%3", nullptr},
        {"fe80::10%1", nullptr},
        {"2001:db8:aa:ffff::1", "subnet match of IPv6 2001:db8:aa:ffff::1"},
        {"2001:db8:ab::1", nullptr},
        {"2001:db8:bb::5", "subnet match of IPv6 2001:db8:bb::5"},  // /128: exactly its address
        {"2001:db8:bb::6", nullptr},
        {"::ffff:192.168.1.10", nullptr},  // IPv4-mapped: tried as IPv6 only
        {"not an address", nullptr},
        {"", nullptr},
    };
    const br::matcher matcher(m, domain(), {});
    for (const auto& r : rows) {
        const auto got = matcher.match({}, "", {r.ip, ""});
        EXPECT_EQ(got.matched, r.reason != nullptr) << r.ip;
        if (r.reason) {
            EXPECT_EQ(got.reason, r.reason);
        }
    }
}

TEST(Matcher, WholeAddressSpaces) {
    br::cfg::members all4, all6, mapped;
    all4.subnets_v4 = {{v4("0.0.0.0"), 0}};
    all6.subnets_v6 = {{v6("::"), 0}};
    mapped.subnets_v6 = {{v6("::ffff:0.0.0.0"), 96}};
    const br::matcher m4(all4, domain(), {}), m6(all6, domain(), {}), mm(mapped, domain(), {});
    EXPECT_TRUE(m4.match({}, "", {"0.0.0.0", ""}).matched);
    EXPECT_TRUE(m4.match({}, "255.255.255.255", {"255.255.255.255", ""}).matched);
    EXPECT_FALSE(m4.match({}, "", {"::1", ""}).matched);
    EXPECT_TRUE(m6.match({}, "", {"::1", ""}).matched);
    EXPECT_TRUE(m6.match({}, "", {"fe80::1%7", ""}).matched);
    EXPECT_FALSE(m6.match({}, "", {"10.0.0.1", ""}).matched);
    EXPECT_EQ(mm.match({}, "", {"::ffff:10.0.0.1", ""}).reason, "subnet match of IPv6 ::ffff:10.0.0.1");
    EXPECT_FALSE(mm.match({}, "", {"10.0.0.1", ""}).matched);
}

TEST(Matcher, UserNamesComeBeforeAddressesAndGroups) {
    ldap_test::scripted_directory dir;
    const ldap1::group staff{"staff", "cn=staff,dc=example", "", "", false};
    dir.controllers["dc1"].found.insert(ldap1::search_filter(ldap1::user_of("carol@corp"), staff));
    br::cfg::members m;
    m.user_names = {"bob"};
    m.ips_v4 = {v4("10.0.0.1")};
    m.user_groups = {staff};
    const br::matcher matcher(m, scripted_domain(dir), {});
    EXPECT_EQ(matcher.match({}, "bob", {"10.0.0.1", "bob"}).reason, "bob");
    EXPECT_EQ(matcher.match({}, "carol@corp", {"10.0.0.1", "carol@corp"}).reason, "exact match of IPv4 10.0.0.1");
    EXPECT_EQ(dir.connects("dc1"), 0);
    EXPECT_EQ(matcher.match({}, "carol@corp", {"10.0.0.2", "carol@corp"}).reason, "staff");
    EXPECT_FALSE(matcher.match({}, "dave@corp", {"10.0.0.2", "dave@corp"}).matched);
    EXPECT_FALSE(matcher.match({}, "", {"10.0.0.2", ""}).matched);
}

TEST(PolicySet, DirectoryGroupsPickThePolicyOrFallThrough) {
    ldap_test::scripted_directory dir;
    const ldap1::group staff{"Staff Group", "cn=staff,dc=example", "", "", false};
    dir.controllers["dc1"].found.insert(ldap1::search_filter(ldap1::user_of("carol@corp"), staff));
    auto by_group = named("by-group", 10);
    by_group.members.user_groups = {staff};
    auto by_name = named("by-name", 5);
    by_name.members.user_names = {"carol@corp", "dave@corp"};
    const auto set = br::policies_factory::construct({by_group, by_name, named("default")}, scripted_domain(dir));
    // The member: the group's name is the reason; the name before the last "@" was asked too.
    EXPECT_EQ(chosen(*set, {"192.0.2.1", "carol@corp"}), std::make_pair(std::string("by-group"), std::string("Staff Group")));
    // A non-member gets the next match, then the default.
    EXPECT_EQ(chosen(*set, {"192.0.2.1", "dave@corp"}), std::make_pair(std::string("by-name"), std::string("dave@corp")));
    EXPECT_EQ(chosen(*set, {"192.0.2.1", "eve@corp"}), std::make_pair(std::string("default"), std::string("default")));
    // An error answer is no match either.
    dir.controllers["dc1"].how = ldap_test::behaviour::search_error;
    const auto failing = br::policies_factory::construct({by_group, by_name, named("default")}, scripted_domain(dir));
    EXPECT_EQ(chosen(*failing, {"192.0.2.1", "carol@corp"}), std::make_pair(std::string("by-name"), std::string("carol@corp")));
}

// A selection that may not wait on the directory: with `cached_only` it answers only when no group
// a policy it reaches names needs asking (null otherwise), with `none` such a group is no match, as a
// failed look-up is; once an answer is cached both use it. The runtime policy keeps its generation.
TEST(PolicySet, SelectionWithoutTheDirectoryUsesOnlyCachedAnswers) {
    ldap_test::scripted_directory dir;
    const ldap1::group staff{"Staff Group", "cn=staff,dc=example", "", "", false};
    dir.controllers["dc1"].found.insert(ldap1::search_filter(ldap1::user_of("carol@corp"), staff));
    ldap1::options o;
    o.dc1.address = "dc1";
    o.search_cache_time = 600;
    auto by_group = named("by-group", 10);
    by_group.members.user_groups = {staff};
    auto by_name = named("by-name", 20);
    by_name.members.user_names = {"dave@corp"};
    const auto set = br::policies_factory::construct({by_group, by_name, named("default")},
                                                     std::make_shared<ldap1::domain>(o, dir.factory()));
    using use = br::directory_use;
    const br::identity carol{"192.0.2.1", "carol@corp"};
    EXPECT_EQ(set->select(carol, {3, use::cached_only}), nullptr);
    EXPECT_EQ(set->select(carol, {3, use::none})->get_name(), "default");
    // Matched by name before the group policy is reached, and no user at all: nothing to ask.
    EXPECT_EQ(set->select({"192.0.2.1", "dave@corp"}, {3, use::cached_only})->get_name(), "by-name");
    EXPECT_EQ(set->select({"192.0.2.1", ""}, {3, use::cached_only})->get_name(), "default");
    EXPECT_EQ(dir.connects("dc1"), 0);

    const auto asked = set->select(carol, {3, use::ask});
    EXPECT_EQ(asked->get_name(), "by-group");
    EXPECT_EQ(asked->generation(), 3u);
    const auto cached = set->select(carol, {4, use::cached_only});
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(cached->get_name(), "by-group");
    EXPECT_EQ(cached->generation(), 4u);
    EXPECT_EQ(set->select(carol, {4, use::none})->get_name(), "by-group");
    EXPECT_EQ(dir.connects("dc1"), 1);
}

// Selection holds no lock across a directory look-up: while one user's look-up hangs, other users'
// selections, look-ups of their own included, go on.
TEST(PolicySet, TwoThreadsSelectWhileOneLookUpHangs) {
    ldap_test::scripted_directory dir;
    const ldap1::group staff{"Staff Group", "cn=staff,dc=example", "", "", false};
    const auto carol = ldap1::search_filter(ldap1::user_of("carol@corp"), staff);
    dir.controllers["dc1"].found.insert(carol);
    dir.hold = carol;
    auto by_group = named("by-group", 10);
    by_group.members.user_groups = {staff};
    auto by_name = named("by-name", 5);
    by_name.members.user_names = {"eve@corp"};
    const auto set = br::policies_factory::construct({by_group, by_name, named("default")}, scripted_domain(dir));

    auto hanging = std::async(std::launch::async, [&] { return chosen(*set, {"192.0.2.1", "carol@corp"}); });
    for (;;) {
        {
            std::lock_guard lock(dir.mutex);
            if (!dir.controllers["dc1"].filters.empty()) break;
        }
        std::this_thread::yield();
    }
    auto others = std::async(std::launch::async, [&] {
        return std::make_pair(chosen(*set, {"192.0.2.2", "eve@corp"}), chosen(*set, {"192.0.2.3", "dave@corp"}));
    });
    // Only a guard against a deadlock: a lock held across the look-up would keep them waiting for ever.
    if (others.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        dir.release();
        FAIL() << "selections waited for another user's hanging look-up";
    }
    const auto [eve, dave] = others.get();
    EXPECT_EQ(eve, std::make_pair(std::string("by-name"), std::string("eve@corp")));
    EXPECT_EQ(dave, std::make_pair(std::string("default"), std::string("default")));
    EXPECT_EQ(hanging.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    dir.release();
    EXPECT_EQ(hanging.get(), std::make_pair(std::string("by-group"), std::string("Staff Group")));
    EXPECT_EQ(dir.connects("dc1"), 3);
}

TEST(PolicySet, SelectionWalksToTheDefault) {
    auto schedule_only = named("later", 10);
    schedule_only.members.user_names = {"bob"};
    // Active on no day at all: never.
    br::cfg::schedule never;
    never.from = br::interval(0, 0);
    never.to = br::interval(23, 59);
    schedule_only.schedules = {never};
    auto staff = named("staff", 5);
    staff.members.subnets_v4 = {{v4("10.0.0.0"), 8}};
    auto set = br::policies_factory::construct({schedule_only, staff, named("default")}, domain());
    EXPECT_EQ(chosen(*set, {"10.1.2.3", "bob"}), std::make_pair(std::string("staff"), std::string("subnet match of IPv4 10.1.2.3")));
    EXPECT_EQ(chosen(*set, {"192.0.2.1", "bob"}), std::make_pair(std::string("default"), std::string("default")));
}

TEST(Now, LocalTimeOfAStamp) {
    // 2026-12-14 is a Monday; the conversion is the machine's local time.
    std::tm tm{};
    tm.tm_year = 126;
    tm.tm_mon = 11;
    tm.tm_mday = 14;
    tm.tm_hour = 17;
    tm.tm_min = 0;
    tm.tm_sec = 59;
    tm.tm_isdst = -1;
    const auto stamp = static_cast<std::int64_t>(std::mktime(&tm));
    const auto n = br::now::local(stamp);
    EXPECT_EQ(n.weekday, 1u);
    EXPECT_EQ(n.hour, 17u);
    EXPECT_EQ(n.minute, 0u);
    const auto c = br::now::current();
    EXPECT_LE(c.weekday, 6u);
}

}  // namespace
