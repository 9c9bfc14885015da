#pragma once
// Provisional: the policy processor of a connection and the category and application detectors,
// until the policy set and the engines bring their own. The processor passes every request and
// response (fresh verdicts, no switches but those its policy record carries) and the application
// detector finds nothing.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "include.core/records/flow.hpp"
#include "include.core/records/request.hpp"

namespace flt { class engines; }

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
    // True when the policy skips authentication or the request's exclusions carry the
    // authentication bit; stores the request's exclusion flags.
    virtual bool skip_auth_for(const network::flow_meta& meta, br::request& request) = 0;
    // The verdict of a request head; writes the policy name, reason and exclusion flags into the
    // request. A fresh verdict passes it.
    virtual br::verdict scan_request_headers(const std::shared_ptr<flt::engines>& engines,
                                             const network::flow_meta& meta, br::request& request,
                                             network::filter_durations& durations) = 0;
    virtual bool skip_decrypt() const = 0;
    // The verdict of the origin addresses of a request (fresh without a request or addresses).
    virtual br::verdict scan_request_endpoints(const std::shared_ptr<flt::engines>& engines,
                                               const network::flow_meta& meta, br::request* request,
                                               const std::vector<std::string>& addresses,
                                               network::filter_durations& durations) = 0;
    // The most response body bytes a response filter wants to see; 0 when none wants any.
    virtual std::uint64_t wanted_body_size(const br::request& request, br::response& response) = 0;
    // Resets `verdict`, then fills it when a response filter blocks. `complete` is 1 when the
    // response holds its whole body, 0 when only the part read so far.
    virtual void scan_response(br::verdict& verdict, const std::shared_ptr<flt::engines>& engines,
                               const network::flow_meta& meta, const br::request& request,
                               br::response& response, std::int32_t complete,
                               network::filter_durations& durations) = 0;
};

// Selects the policy of {address, user name}: the default policy of the filter's current policies,
// as a processor owned by the caller alone. Never null.
std::shared_ptr<processor> select_processor(const std::shared_ptr<br::filter>& filter, const std::string& user_ip,
                                            const std::string& user_name);

}  // namespace br

namespace network {

// Category mask of the request's host (0: no detector).
std::int64_t detect_categories(const std::shared_ptr<br::filter>& filter, const br::request& request);
// Application of the request (empty: no detector).
std::string detect_app(const std::shared_ptr<br::filter>& filter, const flow_meta& meta, const br::request& request);

}  // namespace network
