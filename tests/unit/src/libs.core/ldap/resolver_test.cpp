#include "libs.core/ldap/resolver.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "scripted.hpp"

namespace {

using ldap_test::behaviour;

const ldap1::group staff{"Staff", "cn=staff,dc=x", "", "", false};
const ldap1::group admins{"Admins", "cn=admins,dc=x", "", "", false};

ldap1::options settings(std::int64_t cache_time, std::string dc2 = "dc2") {
    ldap1::options o;
    o.dc1.address = "dc1";
    o.dc2.address = std::move(dc2);
    o.base_dn = "dc=x";
    o.search_cache_time = cache_time;
    return o;
}

struct fixture : ::testing::Test {
    ldap_test::scripted_directory dir;
    ldap_test::fake_clock clock;

    std::unique_ptr<ldap1::resolver> make(const ldap1::options& o, std::set<ldap1::group> groups = {staff},
                                          ldap1::resolver_limits limits = {}) {
        return std::make_unique<ldap1::resolver>(o, groups, dir.factory(), clock.function(), limits);
    }
    void member_of(const std::string& dc, const std::string& name, const ldap1::group& g) {
        dir.controllers[dc].found.insert(ldap1::search_filter(ldap1::user_of(name), g));
    }
};

using LdapResolver = fixture;

TEST_F(LdapResolver, MemberAnswerNamesTheGroupAndItsFilter) {
    member_of("dc1", "bob@x", admins);
    auto r = make(settings(100), {staff, admins});
    const auto m = r->is_member(ldap1::user_of("bob@x"));
    EXPECT_EQ(m.status, ldap1::member);
    EXPECT_EQ(m.group_name, "Admins");
    EXPECT_EQ(m.group_dn, "cn=admins,dc=x");
    EXPECT_EQ(m.filter, ldap1::search_filter(ldap1::user_of("bob@x"), admins));
    EXPECT_FALSE(m.from_cache);
    // Groups go in DN order: admins before staff, so staff was never searched.
    EXPECT_EQ(dir.controllers["dc1"].filters.size(), 1u);

    const auto none = r->is_member(ldap1::user_of("eve@x"));
    EXPECT_EQ(none.status, ldap1::not_member);
    EXPECT_EQ(none.filters_tried.size(), 2u);
}

TEST_F(LdapResolver, EmptyNamesAskNobody) {
    auto r = make(settings(100));
    EXPECT_EQ(r->is_member({"", "x"}).status, ldap1::not_member);
    EXPECT_EQ(r->is_member({"@x", ""}).status, ldap1::not_member);
    EXPECT_EQ(dir.connects("dc1"), 0);
    EXPECT_EQ(r->cached(), 0u);
}

TEST_F(LdapResolver, LifetimesHitExpiryCapAndOff) {
    struct row {
        std::int64_t cache_time, lifetime;
    };
    const row rows[] = {{100, 100}, {28800, 28800}, {99999, 28800}, {1, 1}};
    for (const auto& c : rows) {
        ldap_test::scripted_directory d;
        clock.now = 1000;
        ldap1::resolver r(settings(c.cache_time), {staff}, d.factory(), clock.function());
        EXPECT_EQ(r.lifetime(), c.lifetime);
        r.is_member(ldap1::user_of("bob"));
        clock.now = 1000 + c.lifetime;  // the last second still counts
        EXPECT_TRUE(r.is_member(ldap1::user_of("bob")).from_cache) << c.cache_time;
        clock.now = 1000 + c.lifetime + 1;
        EXPECT_FALSE(r.is_member(ldap1::user_of("bob")).from_cache) << c.cache_time;
        EXPECT_EQ(d.connects("dc1"), 2) << c.cache_time;
    }
    // 0 turns the cache off: every look-up connects.
    auto off = make(settings(0));
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(off->is_member(ldap1::user_of("bob")).from_cache);
    EXPECT_EQ(dir.connects("dc1"), 3);
    EXPECT_EQ(off->cached(), 0u);
}

TEST_F(LdapResolver, SecondControllerOnlyAfterTimeOutOrError) {
    struct row {
        behaviour first;
        std::int32_t status;
        bool second_asked;
    };
    const row rows[] = {
        {behaviour::answer, ldap1::not_member, false},
        {behaviour::search_timeout, ldap1::member, true},
        {behaviour::search_error, ldap1::member, true},
        {behaviour::unreachable_timeout, ldap1::member, true},
        {behaviour::refused, ldap1::member, true},
    };
    for (const auto& c : rows) {
        ldap_test::scripted_directory d;
        d.controllers["dc1"].how = c.first;
        d.controllers["dc2"].found.insert(ldap1::search_filter(ldap1::user_of("bob"), staff));
        ldap1::resolver r(settings(100), {staff}, d.factory(), clock.function());
        EXPECT_EQ(r.is_member(ldap1::user_of("bob")).status, c.status);
        EXPECT_EQ(d.connects("dc2"), c.second_asked ? 1 : 0);
    }
    // A member answer of the first is final too.
    member_of("dc1", "bob", staff);
    EXPECT_EQ(make(settings(100))->is_member(ldap1::user_of("bob")).status, ldap1::member);
    EXPECT_EQ(dir.connects("dc2"), 0);
}

TEST_F(LdapResolver, SecondControllerEqualOrEmptyIsNone) {
    EXPECT_TRUE(make(settings(100, "dc2"))->has_second());
    EXPECT_FALSE(make(settings(100, "dc1"))->has_second());
    EXPECT_FALSE(make(settings(100, ""))->has_second());
    dir.controllers["dc1"].how = behaviour::search_error;
    const auto m = make(settings(100, "dc1"))->is_member(ldap1::user_of("bob"));
    EXPECT_EQ(m.status, ldap1::directory_error);
    EXPECT_EQ(m.message, "search failed");
    EXPECT_EQ(dir.connects("dc1"), 1);
}

TEST_F(LdapResolver, FailuresStayAtMostSixtySeconds) {
    struct row {
        behaviour how;
        std::int32_t status;
        std::int64_t cache_time, kept;
    };
    const row rows[] = {
        {behaviour::search_timeout, ldap1::timed_out, 28800, 60},
        {behaviour::search_error, ldap1::directory_error, 28800, 60},
        {behaviour::search_error, ldap1::directory_error, 20, 20},
    };
    for (const auto& c : rows) {
        ldap_test::scripted_directory d;
        d.controllers["dc1"].how = c.how;
        clock.now = 1000;
        ldap1::resolver r(settings(c.cache_time, ""), {staff}, d.factory(), clock.function());
        EXPECT_EQ(r.is_member(ldap1::user_of("bob")).status, c.status);
        clock.now = 1000 + c.kept;
        const auto again = r.is_member(ldap1::user_of("bob"));
        EXPECT_TRUE(again.from_cache);
        EXPECT_EQ(again.status, c.status);
        clock.now = 1000 + c.kept + 1;
        EXPECT_FALSE(r.is_member(ldap1::user_of("bob")).from_cache);
    }
}

TEST_F(LdapResolver, UnreachableControllerIsSkippedForThirtySeconds) {
    dir.controllers["dc1"].how = behaviour::unreachable_timeout;
    auto r = make(settings(0));
    EXPECT_EQ(r->is_member(ldap1::user_of("a")).status, ldap1::not_member);
    clock.now += 29;
    EXPECT_EQ(r->is_member(ldap1::user_of("b")).status, ldap1::not_member);
    EXPECT_EQ(dir.connects("dc1"), 1);  // b went straight to the second
    EXPECT_EQ(dir.connects("dc2"), 2);
    clock.now += 1;
    r->is_member(ldap1::user_of("c"));
    EXPECT_EQ(dir.connects("dc1"), 2);

    // Without a second controller the skipped one answers its status at once.
    ldap_test::scripted_directory lone;
    lone.controllers["dc1"].how = behaviour::refused;
    ldap1::resolver only(settings(0, ""), {staff}, lone.factory(), clock.function());
    EXPECT_EQ(only.is_member(ldap1::user_of("a")).status, ldap1::directory_error);
    const auto skipped = only.is_member(ldap1::user_of("b"));
    EXPECT_EQ(skipped.status, ldap1::directory_error);
    EXPECT_EQ(skipped.message, "bind refused");
    EXPECT_EQ(lone.connects("dc1"), 1);

    // A failed search is the directory's answer, not an outage: no skipping.
    ldap_test::scripted_directory slow;
    slow.controllers["dc1"].how = behaviour::search_timeout;
    ldap1::resolver searched(settings(0, ""), {staff}, slow.factory(), clock.function());
    searched.is_member(ldap1::user_of("a"));
    searched.is_member(ldap1::user_of("b"));
    EXPECT_EQ(slow.connects("dc1"), 2);
}

TEST_F(LdapResolver, OldestCachedUserGoesFirstAtTheCap) {
    ldap1::resolver_limits limits;
    limits.capacity = 3;
    auto r = make(settings(100), {staff}, limits);
    for (const char* name : {"a", "b", "c"}) {
        r->is_member(ldap1::user_of(name));
        clock.now += 1;
    }
    r->is_member(ldap1::user_of("a"));  // a hit does not renew
    r->is_member(ldap1::user_of("d"));
    EXPECT_EQ(r->cached(), 3u);
    EXPECT_EQ(dir.connects("dc1"), 4);
    EXPECT_TRUE(r->is_member(ldap1::user_of("d")).from_cache);
    EXPECT_TRUE(r->is_member(ldap1::user_of("b")).from_cache);
    EXPECT_FALSE(r->is_member(ldap1::user_of("a")).from_cache);
    EXPECT_EQ(ldap1::resolver_limits{}.capacity, 100000u);
}

TEST_F(LdapResolver, OneLookUpPerUserWhileOthersGoOn) {
    member_of("dc1", "bob", staff);
    const auto held = ldap1::search_filter(ldap1::user_of("bob"), staff);
    dir.hold = held;
    auto r = make(settings(0));

    auto first = std::async(std::launch::async, [&] { return r->is_member(ldap1::user_of("bob")); });
    // Wait until the first look-up is inside its search.
    for (;;) {
        std::lock_guard lock(dir.mutex);
        if (!dir.controllers["dc1"].filters.empty()) break;
    }
    auto second = std::async(std::launch::async, [&] { return r->is_member(ldap1::user_of("bob")); });
    // Another user is not held up by bob's hanging look-up.
    EXPECT_EQ(r->is_member(ldap1::user_of("eve")).status, ldap1::not_member);
    while (r->waiting() == 0) std::this_thread::yield();
    dir.release();
    EXPECT_EQ(first.get().status, ldap1::member);
    EXPECT_EQ(second.get().status, ldap1::member);
    EXPECT_EQ(dir.connects("dc1"), 2);  // bob once, eve once
}

}  // namespace
