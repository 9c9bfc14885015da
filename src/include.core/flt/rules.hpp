#pragma once
// The rule records the filters of a policy read, and `flt::rules`, one policy's whole set of them.
// Defaults are those of a policy that was never loaded.
#include <bitset>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "include.core/utility/ip/ip.hpp"

namespace flt {

// One entry of an item list in the configuration.
struct item {
    bool enable = false;
    std::string value;
    std::string comment;
};

namespace urlb {
// Identifiers of the ad-block (or privacy) lists the policy applies; the filter is off while empty.
using rule = std::set<std::string>;
}

namespace blt {
// Whether the hash-blocklist filter of that list runs for the policy.
using rule = bool;
}

namespace cats {
// The categories filter is off while the mask is 0 and the flag false.
struct rule {
    std::uint64_t blocked_categories = 0;  // category mask
    bool block_noncategorized_domains = false;
};
}  // namespace cats

namespace cust {
// Ids of the custom category lists the policy blocks; the filter is off while empty.
using rule = std::set<std::string>;
}

namespace app {
// Application names (or list/application entries) to block.
using rule = std::set<std::string>;
}

namespace adv {
// The policy's advanced rules as text, after Base64 decoding.
using rule = std::string;
}

namespace dyn {
struct rule {
    bool enabled = false;
    std::int32_t classify_type = 1;  // 0, 1 or 2
    double probability = 0.4;        // a fraction between 0 and 1
    std::uint64_t classifiers = 0;   // category mask
};
}  // namespace dyn

namespace phr {
struct rule {
    bool enable = false;
    std::int32_t maximum_weight = 50;        // 1..9999 once loaded
    std::uint64_t maximum_size = 4194304;    // bytes
};
}  // namespace phr

namespace adapt {
struct rule {
    bool adapt_css = false;
    bool adapt_js = false;
};
}  // namespace adapt

namespace cnt {
struct rule {
    std::set<std::string> file_names;     // regular expressions over the file name
    std::set<std::string> charsets;       // lower case
    std::set<std::string> file_contents;  // identifiers of the content-pattern database
    std::set<std::string> content_types;  // lower case
    bool use_url_as_filename = false;
    bool try_unpacking_files = false;
    std::uint64_t max_first_bytes = 256;
    std::uint64_t max_size = 0;  // bytes; 0 is no size limit
};
}  // namespace cnt

namespace tenants {
// Tenant-restriction header values, as configured.
struct rule {
    std::string ms_restrict_tenants;
    std::string ms_restrict_context;
    std::string ms_restrict_policy;
    bool block_ms_consumer_applications = false;
    std::string chatgpt_allowed_workspaces;
    bool chatgpt_block_anonymous = false;
    std::set<std::string> chatgpt_anonymous_urls;
    bool enable_safe_search = false;
    std::string google_apps_allowed_domains;
};
}  // namespace tenants

// Categories whose sites the adult filters trust.
struct trust {
    bool enabled = false;
    std::uint64_t trusted = 0;  // category mask
};

namespace heu {
struct rule {
    flt::dyn::rule dyn;
    bool enable_heuristics = false;
    std::int32_t maximum_weight = 40;
    flt::cats::rule cats;
    flt::trust trust;
};
}  // namespace heu

namespace lang {
struct rule {
    std::uint64_t max_size = 10485760;  // bytes; once loaded, equal to phr.maximum_size
    flt::trust trust;
    flt::phr::rule phr;
    flt::dyn::rule dyn;
    flt::cats::rule cats;
    std::set<std::string> scannable{"text/plain", "text/html", "application/json", "application/xhtml+xml"};
};
}  // namespace lang

namespace htm {
struct options {
    bool scan_javascript = false;
    bool scan_css = false;
    bool scan_links = true;
    bool parse_links = false;
    bool debug = false;
    bool mangle_id = true;
    bool mangle_class = true;
    bool mangle_all = false;
};

struct rule {
    flt::htm::options options;
    std::uint64_t max_size = 10485760;  // bytes; once loaded, equal to phr.maximum_size
    flt::trust trust;
    flt::phr::rule phr;
    flt::dyn::rule dyn;
    flt::urlb::rule ads;
    flt::urlb::rule privacy;
    flt::cats::rule cats;
    flt::adapt::rule adapt;
};
}  // namespace htm

namespace av {
struct rule {
    std::string folder;                 // the proxy's temporary folder
    std::uint64_t mode = 0;             // 0 off, 1 scan `targets` but not `exclusions`, 2 all but `exclusions`
    std::uint64_t maxsize = 10485760;   // bytes
    bool fail_safe = false;             // block a body whose scan failed
    std::set<std::string> targets{"application/"};  // content-type prefixes
    std::set<std::string> exclusions{"application/json", "application/javascript"};
};
}  // namespace av

namespace proto {
// Port texts as configured. A policy may list every port there is, and each policy and each filter built
// from it holds a copy: decimal texts without leading zeros live in a bit per port, any other text
// (which never equals a port written that way) in a set, so membership stays a comparison of texts.
class port_set {
public:
    port_set() = default;
    port_set(const std::set<std::string>& texts) {  // NOLINT: compares with plain sets of texts
        for (const auto& t : texts) insert(t);
    }

    void insert(std::string_view text) {
        if (const int n = number(text); n >= 0)
            numbers_.set(static_cast<std::size_t>(n));
        else
            others_.emplace(text);
    }
    bool contains(std::string_view text) const {
        const int n = number(text);
        return n >= 0 ? numbers_.test(static_cast<std::size_t>(n)) : others_.contains(text);
    }
    bool empty() const { return numbers_.none() && others_.empty(); }
    friend bool operator==(const port_set& a, const port_set& b) {
        return a.numbers_ == b.numbers_ && a.others_ == b.others_;
    }

private:
    // The port a canonical decimal text names, or -1.
    static int number(std::string_view text) {
        if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return -1;
        int n = 0;
        for (const char c : text) {
            if (c < '0' || c > '9') return -1;
            n = n * 10 + (c - '0');
        }
        return n <= 65535 ? n : -1;
    }

    std::bitset<65536> numbers_;
    std::set<std::string, std::less<>> others_;
};

// Maps of addresses to the item's text as configured, which the filter reports as the matching rule;
// the text maps hold each normalised entry mapped to itself.
struct rule {
    std::map<utility::ip::address_v4, std::string> ips_v4;
    std::map<utility::ip::address_v6, std::string> ips_v6;
    std::map<utility::ip::range_v4, std::string> ranges_v4;
    std::map<utility::ip::range_v6, std::string> ranges_v6;
    std::map<utility::ip::subnet_v4, std::string> subnets_v4;
    std::map<utility::ip::subnet_v6, std::string> subnets_v6;
    std::map<std::string, std::string> domains;        // lower case
    std::map<std::string, std::string> domains_regex;  // lower case, valid regular expressions
    std::map<std::string, std::string> urls;           // valid regular expressions
    std::map<std::string, std::string> useragents;     // valid regular expressions
    bool block_domain_fronting = false;
    bool block_numeric_addrs = false;
    bool lower_useragent = true;        // the filter lower-cases the User-Agent before matching
    port_set http_ports;
    port_set https_ports;
};
}  // namespace proto

// One policy's rules: one record for every request and response filter.
struct rules {
    flt::urlb::rule ads;
    flt::urlb::rule privacy;
    flt::proto::rule proto;
    flt::cats::rule cats;
    flt::blt::rule iwf = false;
    flt::blt::rule ctiru = false;
    flt::cust::rule custom;
    flt::tenants::rule tenants;
    std::set<std::string> geoip;  // country codes, upper case
    std::int32_t youtube = 0;     // 0 no restriction, 1 moderate, 2 strict
    flt::heu::rule heu;
    bool gsb = false;
    flt::app::rule apps;
    flt::adv::rule adv;
    flt::cnt::rule cnt;
    flt::lang::rule lang;
    flt::htm::rule htm;
    flt::av::rule av;
};

}  // namespace flt
