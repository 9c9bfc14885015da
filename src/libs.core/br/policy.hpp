#pragma once
// The runtime policy of a connection: every policy question the session asks. One object per
// selection (at accept and again after authentication); the filters and detectors it runs are built
// once per policy and configuration generation and shared by every connection.
#include <cstdint>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

#include "include.core/records/flow.hpp"
#include "include.core/records/request.hpp"

namespace flt { class engines; }

namespace br {

class policy_run;

class policy {
public:
    virtual ~policy() = default;
    virtual std::string get_name() const = 0;
    // The number of the configuration generation the policy was selected in; 0 when none.
    virtual std::uint64_t generation() const { return 0; }
    // The connection is neither throttled nor counted by the connection limiter.
    virtual bool skip_limits() const = 0;
    // The connection needs no authentication (no client certificate in certificate mode).
    virtual bool skip_auth() const = 0;
    // True when the policy skips authentication; otherwise stores the request's exclusion flags and
    // answers whether they carry the authentication bit.
    virtual bool skip_auth_for(const network::flow_meta& meta, const std::shared_ptr<br::request>& request) = 0;
    // The verdict of a request head; writes the policy name, reason and exclusion flags into the
    // request. A filter that fails lets the request pass and leaves its note in `debug`; a Host or URL
    // the parser refuses throws `http::protocol_error`.
    virtual br::verdict scan_request_headers(const std::shared_ptr<flt::engines>& engines,
                                             const network::flow_meta& meta,
                                             const std::shared_ptr<br::request>& request, br::timings& timings) = 0;
    // Never used: always throws.
    virtual br::verdict scan_request(const std::shared_ptr<flt::engines>& engines, const network::flow_meta& meta,
                                     const std::shared_ptr<br::request>& request, br::timings& timings);
    virtual bool skip_decrypt() const = 0;
    // The verdict of the origin addresses of a request (fresh without a request or addresses).
    virtual br::verdict scan_request_endpoints(const std::shared_ptr<flt::engines>& engines,
                                               const network::flow_meta& meta,
                                               const std::shared_ptr<br::request>& request,
                                               const std::vector<std::string>& addresses,
                                               br::timings& timings) = 0;
    // The most response body bytes a response filter wants to see; 0 when none wants any.
    virtual std::uint64_t wanted_body_size(const std::shared_ptr<br::request>& request,
                                           const std::shared_ptr<br::response>& response) = 0;
    // The verdict of a response; `complete` is 1 when the response holds its whole body, 0 when only
    // the part read so far.
    virtual br::verdict scan_response(const std::shared_ptr<flt::engines>& engines, const network::flow_meta& meta,
                                      const std::shared_ptr<br::request>& request,
                                      const std::shared_ptr<br::response>& response, std::int32_t complete,
                                      br::timings& timings) = 0;

    // The three scans as resumable runs (processor.hpp), for a caller that runs paused steps on a
    // pool. A policy without its own gives a run that is already done: the synchronous scan's verdict.
    virtual policy_run begin_request_headers(const std::shared_ptr<flt::engines>& engines,
                                             const network::flow_meta& meta,
                                             const std::shared_ptr<br::request>& request,
                                             const br::timings& timings);
    virtual policy_run begin_request_endpoints(const std::shared_ptr<flt::engines>& engines,
                                               const network::flow_meta& meta,
                                               const std::shared_ptr<br::request>& request,
                                               const std::vector<std::string>& addresses,
                                               const br::timings& timings);
    virtual policy_run begin_response(const std::shared_ptr<flt::engines>& engines, const network::flow_meta& meta,
                                      const std::shared_ptr<br::request>& request,
                                      const std::shared_ptr<br::response>& response, bool complete,
                                      const br::timings& timings);
};

inline br::verdict policy::scan_request(const std::shared_ptr<flt::engines>&, const network::flow_meta&,
                                        const std::shared_ptr<br::request>&, br::timings&) {
    throw std::runtime_error("processor::scan_request - step3 not impl");
}

}  // namespace br
