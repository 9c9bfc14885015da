#pragma once
// Client of the Safe Browsing Update API v4: keeps a local copy of the subscribed threat lists current
// on its own update thread (saved between runs in its database file), and answers URL look-ups from
// that copy, its cache of full-hash answers and, where needed, one full-hash request per URL.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/files/error.hpp"
#include "services/gsb/v4/database.hpp"

namespace gsb::v4 {

struct settings {
    std::string client_id = "mervoss-halvane-hvlookoutd";
    std::string client_version;
    std::string api_key;
    std::vector<list_descriptor> lists;  // empty: malware, social engineering and unwanted software
    std::string database_path;           // empty: nothing is kept between runs
    std::string service_url;             // empty: default_service_url()
    std::chrono::milliseconds update_period = std::chrono::minutes(30);
    std::chrono::milliseconds request_timeout = std::chrono::seconds(60);
    std::vector<std::string> compressions = {"RAW", "RICE"};
};

// MERVOSS_TESMARQ_LOOKOUTD_SBURL without blanks at its ends when set, else the public service.
std::string default_service_url();

// The lists subscribed when none are chosen: malware, social engineering, unwanted software, any
// platform, URL entries.
std::vector<list_descriptor> default_lists();

struct match {
    std::string pattern;  // the expression that matched: host suffix and path prefix, no scheme
    list_descriptor list;
};

struct status {
    std::int64_t queries_by_database = 0;
    std::int64_t queries_by_cache = 0;
    std::int64_t queries_by_api = 0;
    std::int64_t queries_fail = 0;
    std::int64_t database_update_lag = 0;  // nanoseconds beyond one update period
    std::string error;                     // empty while the database is usable
};

// Data older than this fails every look-up; a short outage of the service never does.
inline constexpr std::chrono::hours database_usable_for{24};

// The wait after `failures` failed updates in a row: 15 min × (1 + random) doubled per failure
// beyond the first, at most 24 h; random is in [0, 1).
std::chrono::milliseconds retry_delay(int failures, double random);

class client {
public:
    // Starts from the database file when it is whole and fresh, else fetches the lists first; either
    // way the update thread runs from here until close.
    static utility::error create(settings s, std::unique_ptr<client>& out);
    ~client();
    client(const client&) = delete;
    client& operator=(const client&) = delete;

    // Per URL in order the lists it is on; an error when any URL fails (the database is unusable,
    // the URL cannot be canonicalised, or a needed full-hash request fails or passes the deadline).
    utility::error lookup(const std::vector<std::string>& urls, std::chrono::steady_clock::time_point deadline,
                          std::vector<std::vector<match>>& out);
    status get_status() const;
    // Stops the update thread; later calls do nothing.
    void close();

    struct impl;

private:
    explicit client(std::unique_ptr<impl> p);
    std::unique_ptr<impl> impl_;
};

}  // namespace gsb::v4
