#pragma once
// Whether one policy applies to a client at a moment: its schedules, then its user names, client
// addresses and directory groups. Immutable once built.
#include <cstdint>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "include.core/utility/ip/ip.hpp"
#include "libs.core/br/policies.hpp"

namespace br {

// A moment in the machine's local time.
struct now {
    std::uint32_t weekday = 0;  // 0 Sunday .. 6 Saturday
    std::uint32_t hour = 0;
    std::uint32_t minute = 0;

    // The current moment; "br::now cannot get current time", "br::now cannot get localtime time" or
    // "br::now cannot convert day of week" when the clock fails.
    static now current();
    // The moment of a time stamp in local time (same failures but the first).
    static now local(std::int64_t seconds_since_epoch);
};

struct match_result {
    bool matched = false;
    std::string reason;
    // Only a directory look-up could tell (a `cached_only` match that found no cached answer).
    bool needs_directory = false;
};

// Inserts the ASCII-lower-cased text.
void insert_lowercase(std::set<std::string>& set, std::string_view text);
// Looks the ASCII-lower-cased text up; the stored text into `found`. An empty text is never found.
bool find_lowercase(const std::set<std::string>& set, std::string_view text, std::string& found);

struct matcher_range {
    // "matcher_range::append - cannot append invalid range, from must be <= to" when from > to.
    template <typename Range>
    static void append(std::set<Range>& set, const Range& range) {
        if (range.to < range.from)
            throw std::runtime_error("matcher_range::append - cannot append invalid range, from must be <= to");
        set.insert(range);
    }
};

class matcher {
public:
    // The client address read once per selection, not once per policy.
    struct address {
        bool is_v4 = false;
        bool is_v6 = false;
        std::uint32_t v4 = 0;
        utility::ip::address_v6 v6;

        static address of(std::string_view text);
    };

    matcher(const cfg::members& members, const std::shared_ptr<ldap1::domain>& domain,
            const std::vector<cfg::schedule>& schedules);

    // Never throws: a failure inside is no match.
    match_result match(const now& moment, const std::string& user_name, const identity& who) const;
    match_result match(const now& moment, const std::string& user_name, const identity& who,
                       const address& client, directory_use directory = directory_use::ask) const noexcept;

    bool scheduled() const { return !schedules_.empty(); }

private:
    bool active(const now& moment) const;
    bool match_address(const identity& who, const address& client, std::string& reason) const;
    bool match_groups(const std::string& user_name, std::string& reason, directory_use directory,
                      bool& needs_directory) const;

    struct range4 {
        std::uint32_t from, to;
    };
    struct subnet4 {
        std::uint32_t network, mask;
    };
    struct subnet6 {
        utility::ip::address_v6::bytes_type address;
        std::uint32_t prefix;
    };

    std::set<std::string> user_names_;
    std::set<std::uint32_t> exact_v4_;
    std::set<utility::ip::address_v6> exact_v6_;
    std::vector<range4> ranges_v4_;             // ascending (first, last)
    std::vector<utility::ip::range_v6> ranges_v6_;
    std::vector<subnet4> subnets_v4_;           // ascending (network, mask), network masked
    std::vector<subnet6> subnets_v6_;
    std::vector<cfg::schedule> schedules_;
    // Over the members' directory groups; none when they name no group.
    std::shared_ptr<ldap1::iresolver> resolver_;
};

}  // namespace br
