#pragma once
// The filter holders of a policy: the request holder (fourteen request and endpoint filters) and the
// response holder (five response filters). Built once per policy and configuration generation, never
// changed, shared by every connection of that policy.
//
// A chain runs its filters in the order of the filter list (br/filter_list.hpp) as a resumable cursor
// (br/chain.hpp): each step writes its filter's time into the transaction's timings and its module's
// counters and ends the chain on a block. A filter that throws is skipped: the chain goes on, the
// failure counts as outcome 2, logs a rate-limited warning and leaves a note in the returned verdict's
// `debug` ("exception: " + message in the request and endpoint chains, the message alone in the
// response chain). The `debug` of a filter's own verdict (a fail-open filter) is kept the same way;
// notes are joined by "; ". Only an `http::protocol_error` in the request chain (a Host or URL the
// parser refuses) leaves the chain, after its count. The scan_* calls run a whole chain in place.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "libs.core/br/chain.hpp"
#include "libs.core/br/filter_list.hpp"
#include "libs.core/flt/filter.hpp"
#include "include.core/records/flow.hpp"
#include "include.core/records/policy.hpp"

namespace br {

// The largest body any response filter may have buffered.
inline constexpr std::uint64_t max_buffered_body = 32ull << 20;

// The media type the body filters read (sniffed without a Content-Type) is HTML.
bool is_html_response(const std::shared_ptr<br::response>& response);

class cscanner {
public:
    using filters = request_filters;

    explicit cscanner(filters f);
    virtual ~cscanner() = default;

    // The cursors of the two chains; see chain.hpp.
    chain_run begin_request(std::shared_ptr<flt::engines> engines, flt::scan_context context,
                            std::shared_ptr<br::request> request, const br::timings& timings = {}) const;
    chain_run begin_endpoints(std::shared_ptr<flt::engines> engines, flt::scan_context context,
                              std::shared_ptr<br::request> request, std::vector<std::string> addresses,
                              const br::timings& timings = {}) const;

    flt::verdict scan_request(const std::shared_ptr<flt::engines>& engines, const flt::scan_context& context,
                              const std::shared_ptr<br::request>& request, br::timings& timings) const;
    flt::verdict scan_endpoints(const std::shared_ptr<flt::engines>& engines, const flt::scan_context& context,
                                const std::shared_ptr<br::request>& request,
                                const std::vector<std::string>& addresses, br::timings& timings) const;

    const filters& members() const { return f_; }

private:
    filters f_;
    std::shared_ptr<const chain_steps> request_steps_;
    std::shared_ptr<const chain_steps> endpoints_steps_;
};

class oscanner {
public:
    using filters = response_filters;
    // Bytes each filter wants buffered when it wants the body (each capped at max_buffered_body).
    using sizes = response_sizes;

    // `reads_bodies`: some filter of the policy reads response bodies.
    oscanner(filters f, sizes s, bool reads_bodies = false);
    virtual ~oscanner() = default;

    chain_run begin_response(std::shared_ptr<flt::engines> engines, flt::scan_context context,
                             std::shared_ptr<br::request> request, std::shared_ptr<br::response> response,
                             bool complete, const br::timings& timings = {}) const;

    // `complete`: the whole body is at hand. Steps 1-3 end the chain on a block; the last step (the
    // HTML filter for a complete text/html response, else the language filter) gives the result.
    flt::verdict scan_response(const std::shared_ptr<flt::engines>& engines, const flt::scan_context& context,
                               const std::shared_ptr<br::request>& request,
                               const std::shared_ptr<br::response>& response, bool complete,
                               br::timings& timings) const;
    std::uint64_t wanted_body_size(const std::shared_ptr<br::request>& request,
                                   const std::shared_ptr<br::response>& response) const;

    const filters& members() const { return f_; }
    const sizes& body_sizes() const { return s_; }
    bool reads_bodies() const { return reads_bodies_; }

private:
    filters f_;
    std::shared_ptr<const chain_steps> steps_;
    sizes s_;
    bool reads_bodies_ = false;
};

// Build the holders from a policy's rules; a factory's error passes on with its text.
// The forms with `built` take the policy's filters built once (build_filters) and share them.
struct cscanner_factory {
    static std::shared_ptr<const cscanner> construct(const cfg::policy& policy);
    static std::shared_ptr<const cscanner> construct(const filter_set& built);
};
struct oscanner_factory {
    static std::shared_ptr<const oscanner> construct(const cfg::policy& policy);
    static std::shared_ptr<const oscanner> construct(const cfg::policy& policy, const filter_set& built);
    // The body sizes a policy's rules ask for.
    static oscanner::sizes body_sizes(const cfg::policy& policy);
};

}  // namespace br
