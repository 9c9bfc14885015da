#include "libs.core/ldap/resolver.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "include.core/utility/log/rate_limit.hpp"

namespace ldap1 {

namespace {

server server_of(const options& settings, const controller& dc, const std::set<group>& groups) {
    server s;
    s.address = dc.address;
    s.port = dc.port;
    s.time_limit = dc.search_timeout;
    s.size_limit = dc.size_limit;
    s.bind_user = settings.bind_user;
    s.bind_pass = settings.bind_pass;
    s.base_dn = settings.base_dn;
    s.connection_type = settings.connection_type;
    s.groups = groups;
    return s;
}

// A controller that is down fails every look-up; one line per window is enough.
void log_failure(const server& dc, const user& who, const membership& answer) {
    static utility::log::rate_limit limit(5, std::chrono::seconds(10));
    std::uint64_t held = 0;
    if (!limit.admit(held)) return;
    spdlog::warn("ldap1::resolver - look-up of '{}' on {}:{} failed: {}{}", who.name, dc.address, dc.port,
                 answer.message, utility::log::suppressed_note(held));
}

}  // namespace

std::int64_t steady_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

resolver::resolver(const options& settings, const std::set<group>& groups, connector connect,
                   seconds_clock clock, resolver_limits limits)
    : lifetime_(std::clamp<std::int64_t>(settings.search_cache_time, 0, limits.max_lifetime)),
      limits_(limits),
      connect_(std::move(connect)),
      clock_(clock ? std::move(clock) : seconds_clock(steady_seconds)) {
    first_ = std::make_shared<controller_state>();
    first_->settings = server_of(settings, settings.dc1, groups);
    if (!settings.dc2.address.empty() && settings.dc2.address != settings.dc1.address) {
        second_ = std::make_shared<controller_state>();
        second_->settings = server_of(settings, settings.dc2, groups);
    }
}

std::size_t resolver::cached() const {
    std::lock_guard lock(mutex_);
    return cache_.size();
}

std::size_t resolver::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

membership resolver::ask(controller_state& dc, const user& who) {
    membership answer;
    const auto& s = dc.settings;
    if (s.groups.empty()) return answer;
    {
        std::lock_guard lock(dc.mutex);
        if (clock_() < dc.skip_until) return dc.skipped;
    }
    try {
        const auto connection = connect_(s);
        for (const auto& g : s.groups) {
            const auto filter = search_filter(who, g);
            if (!connection->search(filter, {"sAMAccountName"}).empty()) {
                answer.status = member;
                answer.group_dn = g.dn;
                answer.group_name = g.name;
                answer.filter = filter;
                return answer;
            }
            answer.filters_tried.insert(filter);
        }
        return answer;
    } catch (const ldap_unreachable& e) {
        answer = {};
        answer.status = e.timeout() ? timed_out : directory_error;
        answer.message = e.what();
        std::lock_guard lock(dc.mutex);
        dc.skip_until = clock_() + limits_.skip_window;
        dc.skipped = answer;
    } catch (const ldap_search_timeout& e) {
        answer = {};
        answer.status = timed_out;
        answer.message = e.what();
    } catch (const std::exception& e) {
        answer = {};
        answer.status = directory_error;
        answer.message = e.what();
    }
    log_failure(s, who, answer);
    return answer;
}

membership resolver::look_up(const user& who) {
    auto answer = ask(*first_, who);
    if ((answer.status == timed_out || answer.status == directory_error) && second_) answer = ask(*second_, who);
    return answer;
}

bool resolver::find_cached(const std::string& name, std::int64_t now, membership& out) {
    const auto it = cache_.find(name);
    if (it == cache_.end()) return false;
    if (it->second.stored + it->second.lifetime >= now) {
        out = it->second.answer;
        out.from_cache = true;
        return true;
    }
    order_.erase(it->second.order);
    cache_.erase(it);
    return false;
}

void resolver::store(const std::string& name, const membership& answer, std::int64_t now) {
    const bool failed = answer.status == timed_out || answer.status == directory_error;
    const auto lifetime = failed ? std::min(lifetime_, limits_.error_lifetime) : lifetime_;
    if (lifetime <= 0 || limits_.capacity == 0) return;
    if (const auto it = cache_.find(name); it != cache_.end()) {
        order_.erase(it->second.order);
        cache_.erase(it);
    }
    while (cache_.size() >= limits_.capacity) {
        cache_.erase(order_.front());
        order_.pop_front();
    }
    order_.push_back(name);
    cache_.emplace(name, cached_answer{now, lifetime, answer, std::prev(order_.end())});
}

bool resolver::peek(const user& who, membership& out) {
    if (who.name.empty() || who.name_stripped.empty()) {
        out = {};
        return true;
    }
    if (first_->settings.groups.empty()) {
        out = {};
        return true;
    }
    std::lock_guard lock(mutex_);
    return lifetime_ != 0 && find_cached(who.name, clock_(), out);
}

membership resolver::is_member(const user& who) {
    if (who.name.empty() || who.name_stripped.empty()) return {};
    std::shared_ptr<flight> mine;
    {
        std::unique_lock lock(mutex_);
        membership hit;
        if (lifetime_ != 0 && find_cached(who.name, clock_(), hit)) return hit;
        // One look-up per user at a time: the others wait for its answer instead of asking again.
        if (const auto it = flights_.find(who.name); it != flights_.end()) {
            const auto theirs = it->second;
            ++waiting_;
            landed_.wait(lock, [&] { return theirs->done; });
            --waiting_;
            return theirs->answer;
        }
        mine = std::make_shared<flight>();
        flights_.emplace(who.name, mine);
    }
    membership answer;
    try {
        answer = look_up(who);
    } catch (const std::exception& e) {
        answer = {};
        answer.status = directory_error;
        answer.message = e.what();
    }
    {
        std::lock_guard lock(mutex_);
        store(who.name, answer, clock_());
        mine->answer = answer;
        mine->done = true;
        flights_.erase(who.name);
    }
    landed_.notify_all();
    return answer;
}

}  // namespace ldap1
