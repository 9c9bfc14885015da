#include "libs.core/br/policies.hpp"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <stdexcept>

#include "include.core/utility/text/text.hpp"
#include "libs.core/br/compiled_policy.hpp"
#include "libs.core/br/matcher.hpp"
#include "libs.core/br/processor.hpp"
#include "libs.core/ldap/library.hpp"

namespace br {

namespace {

std::uint32_t minutes_of(const interval& t) { return static_cast<std::uint32_t>(t.hours * 60 + t.minutes); }

}  // namespace

now now::local(std::int64_t seconds) {
    const auto t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (!::localtime_r(&t, &tm)) throw std::runtime_error("br::now cannot get localtime time");
    if (tm.tm_wday < 0 || tm.tm_wday > 6) throw std::runtime_error("br::now cannot convert day of week");
    return {static_cast<std::uint32_t>(tm.tm_wday), static_cast<std::uint32_t>(tm.tm_hour),
            static_cast<std::uint32_t>(tm.tm_min)};
}

now now::current() {
    const std::time_t t = std::time(nullptr);
    if (t == static_cast<std::time_t>(-1)) throw std::runtime_error("br::now cannot get current time");
    // A selection needs the minute only: each thread converts once per minute, so selections neither
    // pay for the conversion nor meet on the time-zone lock inside it.
    thread_local std::int64_t cached_minute = -1;
    thread_local now cached;
    const std::int64_t minute = static_cast<std::int64_t>(t) / 60;
    if (minute != cached_minute) {
        cached = local(static_cast<std::int64_t>(t));
        cached_minute = minute;
    }
    return cached;
}

void insert_lowercase(std::set<std::string>& set, std::string_view text) { set.insert(utility::text::to_lower(text)); }

bool find_lowercase(const std::set<std::string>& set, std::string_view text, std::string& found) {
    if (text.empty() || set.empty()) return false;
    const auto it = set.find(utility::text::to_lower(text));
    if (it == set.end()) return false;
    found = *it;
    return true;
}

matcher::address matcher::address::of(std::string_view text) {
    address a;
    if (text.empty()) return a;
    utility::ip::address_v4 v4;
    if (utility::ip::convert_v4(text, v4)) {
        a.is_v4 = true;
        a.v4 = v4.to_uint();
        return a;
    }
    a.is_v6 = utility::ip::convert_v6(text, a.v6);
    return a;
}

matcher::matcher(const cfg::members& members, const std::shared_ptr<ldap1::domain>& domain,
                 const std::vector<cfg::schedule>& schedules)
    : schedules_(schedules) {
    if (!members.user_groups.empty() && domain) resolver_ = domain->create_resolver(members.user_groups);
    for (const auto& name : members.user_names) insert_lowercase(user_names_, name);
    for (const auto& a : members.ips_v4) exact_v4_.insert(a.to_uint());
    exact_v6_ = members.ips_v6;
    {
        std::set<utility::ip::range_v4> v4;
        for (const auto& r : members.ranges_v4) matcher_range::append(v4, r);
        for (const auto& r : v4) ranges_v4_.push_back({r.from.to_uint(), r.to.to_uint()});
        std::set<utility::ip::range_v6> v6;
        for (const auto& r : members.ranges_v6) matcher_range::append(v6, r);
        ranges_v6_.assign(v6.begin(), v6.end());
    }
    {
        std::set<std::pair<std::uint32_t, std::uint32_t>> v4;
        for (const auto& s : members.subnets_v4) {
            const auto prefix = std::min<std::uint32_t>(s.prefix, 32);
            const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
            v4.insert({s.address.to_uint() & mask, mask});
        }
        for (const auto& [network, mask] : v4) subnets_v4_.push_back({network, mask});
    }
    for (const auto& s : members.subnets_v6)
        subnets_v6_.push_back({s.address.to_bytes(), std::min<std::uint32_t>(s.prefix, 128)});
}

bool matcher::active(const now& moment) const {
    if (schedules_.empty()) return true;
    const auto at = moment.hour * 60 + moment.minute;
    for (const auto& s : schedules_) {
        if (!s.all_days && (moment.weekday > 6 || !s.days.test(moment.weekday))) continue;
        if (minutes_of(s.from) <= at && at <= minutes_of(s.to)) return true;
    }
    return false;
}

bool matcher::match_address(const identity& who, const address& client, std::string& reason) const {
    if (client.is_v4) {
        const auto a = client.v4;
        if (exact_v4_.contains(a)) {
            reason = "exact match of IPv4 " + who.user_ip;
            return true;
        }
        for (const auto& r : ranges_v4_)
            if (r.from <= a && a <= r.to) {
                reason = "range match of IPv4 " + who.user_ip;
                return true;
            }
        for (const auto& s : subnets_v4_)
            if ((a & s.mask) == s.network) {
                reason = "subnet match of IPv4 " + who.user_ip;
                return true;
            }
    }
    if (client.is_v6) {
        const auto& a = client.v6;
        if (exact_v6_.contains(a)) {
            reason = "exact match of IPv6 " + who.user_ip;
            return true;
        }
        for (const auto& r : ranges_v6_)
            if (!(a < r.from) && !(r.to < a)) {
                reason = "range match of IPv6 " + who.user_ip;
                return true;
            }
        const auto bytes = a.to_bytes();
        for (const auto& s : subnets_v6_) {
            const std::size_t whole = s.prefix / 8;
            if (std::memcmp(bytes.data(), s.address.data(), whole) != 0) continue;
            const auto rest = s.prefix % 8;
            const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
            if (rest == 0 || (bytes[whole] & mask) == (s.address[whole] & mask)) {
                reason = "subnet match of IPv6 " + who.user_ip;
                return true;
            }
        }
    }
    return false;
}

// Time-outs and directory errors are no match, like not being a member: selection moves on. Without
// a look-up only a cached answer counts; `cached_only` says when one was missing.
bool matcher::match_groups(const std::string& user_name, std::string& reason, directory_use directory,
                           bool& needs_directory) const {
    const auto who = ldap1::user_of(user_name);
    ldap1::membership answer;
    if (directory == directory_use::ask) {
        answer = resolver_->is_member(who);
    } else if (!resolver_->peek(who, answer)) {
        needs_directory = directory == directory_use::cached_only;
        return false;
    }
    if (answer.status != ldap1::member) return false;
    reason = answer.group_name;
    return true;
}

match_result matcher::match(const now& moment, const std::string& user_name, const identity& who) const {
    try {
        return match(moment, user_name, who, address::of(who.user_ip));
    } catch (const std::exception&) {
        return {};
    }
}

match_result matcher::match(const now& moment, const std::string& user_name, const identity& who,
                            const address& client, directory_use directory) const noexcept {
    match_result r;
    try {
        if (!active(moment)) return r;
        if (find_lowercase(user_names_, user_name, r.reason)) {
            r.matched = true;
            return r;
        }
        if (!who.user_ip.empty() && match_address(who, client, r.reason)) {
            r.matched = true;
            return r;
        }
        if (resolver_ && !user_name.empty()) {
            if (match_groups(user_name, r.reason, directory, r.needs_directory)) {
                r.matched = true;
                return r;
            }
            if (r.needs_directory) return r;
        }
    } catch (const std::exception&) {
    }
    return {};
}

namespace {

class policies1 final : public policies {
public:
    policies1(const std::vector<cfg::policy>& records, const std::shared_ptr<ldap1::domain>& domain) {
        if (records.empty()) throw std::runtime_error("policies1::constructor - no policies configured");
        if (!domain) throw std::runtime_error("policies1::constructor - ldap domain is null");
        // Larger first; equal priorities keep the order of the policies file.
        std::vector<const cfg::policy*> sorted;
        for (const auto& r : records) sorted.push_back(&r);
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const cfg::policy* a, const cfg::policy* b) { return a->priority > b->priority; });
        for (const auto* r : sorted) {
            if (r->name == "default") {
                if (!default_) default_ = compiled_policy_factory::construct(*r);
                continue;
            }
            entry e{std::make_shared<const matcher>(r->members, domain, r->schedules),
                    compiled_policy_factory::construct(*r)};
            scheduled_ = scheduled_ || e.match->scheduled();
            entries_.push_back(std::move(e));
        }
        if (!default_) throw std::runtime_error("policies1::constructor - default policy not found");
    }

    std::shared_ptr<policy> select(const identity& who, const selection& how) const override {
        // Policies without schedules never look at the clock.
        const now moment = scheduled_ ? now::current() : now{};
        const auto client = matcher::address::of(who.user_ip);
        for (const auto& e : entries_) {
            auto r = e.match->match(moment, who.user_name, who, client, how.directory);
            if (r.needs_directory) return nullptr;
            if (r.matched) return policy_factory::construct(e.compiled, std::move(r.reason), how.generation);
        }
        return policy_factory::construct(default_, "default", how.generation);
    }

    const cfg::policy& default_policy() const override { return default_->record; }

private:
    struct entry {
        std::shared_ptr<const matcher> match;
        std::shared_ptr<const compiled_policy> compiled;
    };
    std::vector<entry> entries_;
    std::shared_ptr<const compiled_policy> default_;
    bool scheduled_ = false;
};

}  // namespace

std::shared_ptr<policies> policies_factory::construct(const std::vector<cfg::policy>& records,
                                                      std::shared_ptr<ldap1::domain> domain) {
    if (records.empty()) throw std::runtime_error("policies_factory::construct - configuration contains no policies");
    if (!domain) throw std::runtime_error("policies_factory::construct - ldap domain pointer is null");
    return std::make_shared<policies1>(records, domain);
}

}  // namespace br
