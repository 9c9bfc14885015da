#pragma once
// The client of the local safe-browsing lookup service: asks it whether a URL is known to be
// dangerous, over plain HTTP/1.0 on a new connection per lookup, and keeps the answers for the cache
// time. A lookup never raises: a failed one answers safe, with the failure's text.
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "include.core/utility/log/interval_limit.hpp"

namespace gsb {

struct check_result {
    bool safe = true;
    std::string url;
    std::string threats;  // the description of the threats, empty when safe
    std::string error;    // the failure of a lookup that failed, else empty
};

struct check_url_threat {
    std::string pattern;
    std::int32_t threat_type = 0;
    std::int32_t platform_type = 0;
    std::int32_t threat_entry_type = 0;
};

struct check_response_body {
    bool safe = true;
    std::string url;
    std::vector<check_url_threat> threats;
};

class ichecker {
public:
    virtual ~ichecker() = default;
    // The absolute URL of a request; blocks until the answer is in or the exchange failed.
    virtual check_result check(const std::string& url) = 0;
};

// The lookups of the last cache time, at most `capacity` of them: the least recently used leaves
// first when a new one comes. Expired entries leave at the purge, every 600 seconds.
class verdict_cache {
public:
    using clock = std::function<std::int64_t()>;  // wall-clock seconds
    static constexpr std::int64_t purge_interval = 600;
    static constexpr std::size_t default_capacity = 100000;

    explicit verdict_cache(std::uint32_t cache_time, clock now = {}, std::size_t capacity = default_capacity);

    // The stored result while now is not after its expiry.
    bool find(const std::string& url, check_result& out);
    void store(const std::string& url, const check_result& result);
    void purge();
    std::size_t size() const { return entries_.size(); }

private:
    struct entry {
        std::string url;
        std::int64_t expiry;
        check_result result;
    };
    std::int64_t now() const;

    const std::uint32_t cache_time_;
    const clock now_;
    const std::size_t capacity_;
    std::int64_t next_purge_;
    std::list<entry> order_;  // most recently used first
    std::unordered_map<std::string_view, std::list<entry>::iterator> entries_;
};

// The limit of one exchange, from the name resolution to the answer's last byte.
inline constexpr std::chrono::milliseconds exchange_timeout{2000};
// Larger answers fail the lookup; heads have a limit of their own.
inline constexpr std::size_t max_answer_body = 1024 * 1024;
inline constexpr std::size_t max_answer_head = 64 * 1024;

// One exchange with the service, on a private I/O context and connection of its own.
class daemon_client {
public:
    daemon_client(std::string address, std::uint16_t port, std::chrono::milliseconds timeout = exchange_timeout);
    // False on failure: the result then has the asked URL and the failure's text in error.
    bool check(const std::string& url, check_result& result);

    // The answer body of one POST of /check/request; raises the failure's text.
    std::string post_check(const std::string& body);

private:
    const std::string address_;
    const std::uint16_t port_;
    const std::chrono::milliseconds timeout_;
};

class checker final : public ichecker {
public:
    checker(std::string address, std::uint16_t port, std::uint32_t cache_time,
            std::chrono::milliseconds timeout = exchange_timeout, verdict_cache::clock now = {});
    check_result check(const std::string& url) override;

private:
    std::mutex mutex_;
    const std::string address_;
    const std::uint16_t port_;
    verdict_cache cache_;
    const std::chrono::milliseconds timeout_;
    utility::log::interval_limit warnings_{std::chrono::seconds(10)};
};

struct factory {
    // Raises "gsb::factory::create - daemon address is empty", "... daemon port is zero" or "... daemon
    // port is out of range" (in that order of tests). A negative cache time counts as 0.
    static std::shared_ptr<ichecker> create(const std::string& address, std::int64_t port, std::int64_t cache_time,
                                            std::chrono::milliseconds timeout = exchange_timeout);
};

// {"request":{"url":<url>}} without white space.
std::string make_request_body(const std::string& url);

// The pieces of an answer as they arrive; each raises the failure's text.
struct status_line {
    std::string version;
    unsigned code = 0;
    std::string message;  // the rest of the line, its leading blank and trailing CR included
};
// The first line of data, which holds a CR LF.
status_line read_status_line(std::string_view data);
// The header lines after the status line, each with its CR, up to an empty line or the end of data.
std::vector<std::string> read_header_lines(std::string_view data);
// The body of an answer with this status and these headers: a 200 answer of JSON content.
std::string accept_answer(const status_line& status, const std::vector<std::string>& headers, std::string body);
// The body parsed as strict JSON and read into its record.
check_response_body read_answer_body(std::string_view json);
// A whole answer as received (status line to the last byte), read as the exchange reads it.
check_response_body read_answer(std::string_view received);

std::string describe_threat(const check_url_threat& threat);
std::string describe_threats(const std::vector<check_url_threat>& threats);

}  // namespace gsb
