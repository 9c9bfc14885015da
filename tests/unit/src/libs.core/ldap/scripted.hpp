#pragma once
// A scripted directory for resolver tests: per controller address, how it behaves and which filters find
// the user; it counts connections and records the filters it was asked.
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "libs.core/ldap/resolver.hpp"

namespace ldap_test {

enum class behaviour { answer, unreachable_timeout, refused, search_timeout, search_error };

struct scripted_directory {
    struct controller {
        behaviour how = behaviour::answer;
        std::set<std::string> found;  // filters that return an entry
        int connects = 0;
        std::vector<std::string> filters;
    };

    std::mutex mutex;
    std::map<std::string, controller> controllers;
    // While `hold` names a filter, searches for it wait until it is released.
    std::string hold;
    std::condition_variable released;

    void release() {
        {
            std::lock_guard lock(mutex);
            hold.clear();
        }
        released.notify_all();
    }

    int connects(const std::string& address) {
        std::lock_guard lock(mutex);
        return controllers[address].connects;
    }

    ldap1::connector factory() {
        return [this](const ldap1::server& s) -> std::shared_ptr<ldap1::iconnection> {
            std::lock_guard lock(mutex);
            auto& c = controllers[s.address];
            ++c.connects;
            if (c.how == behaviour::unreachable_timeout) throw ldap1::ldap_unreachable("bind timed out", true);
            if (c.how == behaviour::refused) throw ldap1::ldap_unreachable("bind refused", false);
            return std::make_shared<connection>(*this, s.address);
        };
    }

    struct connection final : ldap1::iconnection {
        connection(scripted_directory& d, std::string a) : dir(d), address(std::move(a)) {}
        std::vector<ldap1::entry> search(const std::string& filter, const std::vector<std::string>& attrs) override {
            ldap1::check_attributes(filter, attrs);
            std::unique_lock lock(dir.mutex);
            auto& c = dir.controllers[address];
            c.filters.push_back(filter);
            dir.released.wait(lock, [&] { return dir.hold != filter; });
            if (c.how == behaviour::search_timeout) throw ldap1::ldap_search_timeout("search timed out");
            if (c.how == behaviour::search_error) throw std::runtime_error("search failed");
            if (c.found.count(filter)) return {ldap1::entry{"cn=user", {{"sAMAccountName", {"user"}}}}};
            return {};
        }
        scripted_directory& dir;
        std::string address;
    };
};

struct fake_clock {
    std::atomic<std::int64_t> now{1000};
    ldap1::seconds_clock function() {
        return [this] { return now.load(); };
    }
};

}  // namespace ldap_test
