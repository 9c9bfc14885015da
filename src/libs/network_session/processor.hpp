#pragma once
// Provisional: the policy processor of a connection and the category and application detectors,
// until the policy set and the engines bring their own. The processor passes every request (fresh
// verdicts, no switches but those its policy record carries) and the detectors find nothing.
#include <cstdint>
#include <memory>
#include <string>

#include "include.core/records/request.hpp"

namespace br {
class filter;

class processor {
public:
    virtual ~processor() = default;
    virtual const std::string& name() const = 0;
    // The connection is neither throttled nor counted by the connection limiter.
    virtual bool skip_limits() const = 0;
    // The connection needs no authentication (no client certificate in certificate mode).
    virtual bool skip_auth() const = 0;
    // The verdict of a request head; a fresh verdict passes it.
    virtual br::verdict scan_request(const br::request& request) = 0;
};

// Selects the policy of {address, user name}: the default policy of the filter's current policies,
// as a processor owned by the caller alone. Never null.
std::shared_ptr<processor> select_processor(const std::shared_ptr<br::filter>& filter, const std::string& user_ip,
                                            const std::string& user_name);

}  // namespace br

namespace network {
struct flow_meta;

// Category mask of the request's host (0: no detector).
std::int64_t detect_categories(const std::shared_ptr<br::filter>& filter, const br::request& request);
// Application of the request (empty: no detector).
std::string detect_app(const std::shared_ptr<br::filter>& filter, const flow_meta& meta, const br::request& request);

}  // namespace network
