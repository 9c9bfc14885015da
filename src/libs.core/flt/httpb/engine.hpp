#pragma once
// The destination rules of one policy's protocol rule: blocked host names and suffixes, host, URL and
// User-Agent patterns, and blocked addresses, ranges and subnets. A lookup answers the configured text
// of the first entry that covers the request, or an empty text. Built once per policy and generation,
// immutable afterwards and shared between threads: lookups take no lock.
#include <memory>
#include <set>
#include <string>

#include "include.core/flt/rules.hpp"

namespace httpb {

struct query {
    std::string host;        // host name; empty skips the names and host patterns
    std::string url;         // absolute URL; empty skips the URL patterns
    std::string user_agent;  // empty skips the User-Agent patterns
    std::set<std::string> ipv4;  // address texts, tried in the set's order
    std::set<std::string> ipv6;
};

// The parts of a query an engine's entries can match: a caller builds only those.
struct reads {
    bool names = false;      // host names and host patterns
    bool urls = false;
    bool agents = false;
    bool addresses = false;  // the host as an address
    bool any() const { return names || urls || agents || addresses; }
};

class iengine {
public:
    virtual ~iengine() = default;
    virtual reads looks_at() const = 0;
    // Names first (exact names and suffixes, then host patterns), then URL and User-Agent patterns,
    // then every IPv4 candidate before any IPv6 one; per address the exact entries, the ranges, then
    // the subnets. The host is compared in ASCII lower case; URL and User-Agent patterns ignore case.
    virtual std::string match(const query& q) const = 0;
};

// Throws for a range whose to lies before its from, or a pattern RE2 refuses.
std::shared_ptr<iengine> factory(const flt::proto::rule& rule);

}  // namespace httpb
