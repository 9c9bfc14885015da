#pragma once
// Directory membership of one policy's groups: the look-up over the domain controllers, the answer cache,
// one look-up in flight per user, and the window in which an unreachable controller is skipped.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "include.core/records/auth_config.hpp"
#include "include.core/records/directory_group.hpp"
#include "libs.core/ldap/filter.hpp"

namespace ldap1 {

enum membership_status : std::int32_t { not_member = 0, member = 1, timed_out = 2, directory_error = 3 };

struct membership {
    std::int32_t status = not_member;
    std::string message;
    std::string group_dn;
    std::string group_name;
    std::string filter;
    std::set<std::string> filters_tried;
    bool from_cache = false;
};

// One domain controller as a look-up uses it.
struct server {
    std::string address;
    std::int64_t port = 389;
    std::int64_t time_limit = 0;
    std::int64_t size_limit = 0;
    std::string bind_user;
    std::string bind_pass;  // secret
    std::string base_dn;
    std::int32_t connection_type = 0;
    std::set<group> groups;
};

struct entry {
    std::string dn;
    std::vector<std::pair<std::string, std::vector<std::string>>> attributes;
};

class iconnection {
public:
    virtual std::vector<entry> search(const std::string& filter, const std::vector<std::string>& attributes) = 0;
    virtual ~iconnection() = default;
};

// A search that ended by time-out.
class ldap_search_timeout : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The controller could not be reached or refused the bind: it is skipped for a while.
class ldap_unreachable : public std::runtime_error {
public:
    ldap_unreachable(const std::string& text, bool timeout) : std::runtime_error(text), timeout_(timeout) {}
    bool timeout() const noexcept { return timeout_; }

private:
    bool timeout_;
};

using connector = std::function<std::shared_ptr<iconnection>(const server&)>;
// Whole seconds of a steady clock.
using seconds_clock = std::function<std::int64_t()>;

class iresolver {
public:
    virtual ~iresolver() = default;
    virtual membership is_member(const user& who) = 0;
    // The answer is_member would give without asking a controller: false when it would have to ask.
    virtual bool peek(const user& who, membership& out) {
        (void)who;
        (void)out;
        return false;
    }
};

struct resolver_limits {
    std::int64_t max_lifetime = 28800;   // seconds a member / not-member answer may stay
    std::int64_t error_lifetime = 60;    // at most this long for time-outs and errors
    std::int64_t skip_window = 30;       // an unreachable controller is skipped this long
    std::size_t capacity = 100000;       // cached users; the oldest go first
};

class resolver final : public iresolver {
public:
    resolver(const options& settings, const std::set<group>& groups, connector connect, seconds_clock clock,
             resolver_limits limits = {});

    membership is_member(const user& who) override;
    bool peek(const user& who, membership& out) override;

    std::int64_t lifetime() const noexcept { return lifetime_; }
    bool has_second() const noexcept { return second_ != nullptr; }
    std::size_t cached() const;
    // Callers waiting for another caller's look-up of the same user.
    std::size_t waiting() const;

private:
    struct controller_state {
        server settings;
        std::mutex mutex;
        std::int64_t skip_until = 0;
        membership skipped;  // the answer given while skipped
    };
    struct cached_answer {
        std::int64_t stored = 0;
        std::int64_t lifetime = 0;
        membership answer;
        std::list<std::string>::iterator order;
    };
    struct flight {
        bool done = false;
        membership answer;
    };

    membership ask(controller_state& dc, const user& who);
    membership look_up(const user& who);
    bool find_cached(const std::string& name, std::int64_t now, membership& out);
    void store(const std::string& name, const membership& answer, std::int64_t now);

    std::shared_ptr<controller_state> first_;
    std::shared_ptr<controller_state> second_;
    std::int64_t lifetime_;
    resolver_limits limits_;
    connector connect_;
    seconds_clock clock_;

    mutable std::mutex mutex_;
    std::condition_variable landed_;
    std::map<std::string, cached_answer> cache_;
    std::list<std::string> order_;  // cached names, oldest stored first
    std::map<std::string, std::shared_ptr<flight>> flights_;
    std::size_t waiting_ = 0;
};

// Whole seconds of the steady clock.
std::int64_t steady_seconds();

}  // namespace ldap1
