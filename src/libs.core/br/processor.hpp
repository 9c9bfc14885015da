#pragma once
// The runtime policy behind br::policy: runs the chains of the policy's shared holders for one
// connection and turns their verdicts into the transaction's verdict.
#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs.core/br/chain.hpp"
#include "libs.core/br/compiled_policy.hpp"
#include "libs.core/br/policy.hpp"
#include "libs.core/flt/filter.hpp"

namespace gray { class engine; }

namespace br {

enum class run_phase { request_headers, endpoints, response };

// One phase's scan of one transaction as a resumable cursor (see chain.hpp for advance and resume).
// The processor's preparation (detection, the policy's name on the message, the scan context) ran
// when the run was made; finish() applies what follows the chain (the transaction verdict, the image
// answer, the bypass offer, the notes). A run owns the policy, the message shared_ptrs and its chain:
// it may be kept across an asynchronous gap, and holds no lock.
class policy_run {
public:
    policy_run() = default;
    // A run with nothing left to do: finish() gives `verdict`.
    static policy_run settled(br::verdict verdict, const br::timings& timings);

    std::optional<paused_work> advance();
    void resume(flt::verdict v);
    void resume(std::exception_ptr error);
    void resume_unavailable(std::string reason);

    bool done() const { return !chain_ || chain_->done(); }
    // A body filter found no room for its work: the caller answers its buffering budget's 503 page
    // and finish() has no verdict to give but the notes.
    bool no_room() const { return chain_ && chain_->status() == chain_status::no_room; }
    // The transaction verdict; once, after done().
    br::verdict finish();
    // Paused work runs in place.
    br::verdict run_to_end();
    // The transaction's filter times with the chain's steps written.
    const br::timings& timings() const { return chain_ ? chain_->timings() : timings_; }

private:
    friend class processor;

    policy_run(run_phase phase, std::shared_ptr<const compiled_policy> compiled, std::shared_ptr<br::request> request,
               const br::timings& timings)
        : phase_(phase), compiled_(std::move(compiled)), request_(std::move(request)), timings_(timings) {}

    run_phase phase_ = run_phase::request_headers;
    std::shared_ptr<const compiled_policy> compiled_;
    std::shared_ptr<br::request> request_;
    std::optional<chain_run> chain_;
    br::verdict early_;  // the verdict of a run that needed no chain
    br::timings timings_{};
};

class processor final : public policy {
public:
    processor(std::shared_ptr<const compiled_policy> compiled, std::string reason, std::uint64_t generation = 0);
    ~processor() override = default;

    std::string get_name() const override;
    std::uint64_t generation() const override { return generation_; }
    bool skip_limits() const override;
    bool skip_auth() const override;
    bool skip_auth_for(const network::flow_meta& meta, const std::shared_ptr<br::request>& request) override;
    br::verdict scan_request_headers(const std::shared_ptr<flt::engines>& engines, const network::flow_meta& meta,
                                     const std::shared_ptr<br::request>& request, br::timings& timings) override;
    bool skip_decrypt() const override;
    br::verdict scan_request_endpoints(const std::shared_ptr<flt::engines>& engines, const network::flow_meta& meta,
                                       const std::shared_ptr<br::request>& request,
                                       const std::vector<std::string>& addresses, br::timings& timings) override;
    std::uint64_t wanted_body_size(const std::shared_ptr<br::request>& request,
                                   const std::shared_ptr<br::response>& response) override;
    br::verdict scan_response(const std::shared_ptr<flt::engines>& engines, const network::flow_meta& meta,
                              const std::shared_ptr<br::request>& request,
                              const std::shared_ptr<br::response>& response, std::int32_t complete,
                              br::timings& timings) override;

    policy_run begin_request_headers(const std::shared_ptr<flt::engines>& engines, const network::flow_meta& meta,
                                     const std::shared_ptr<br::request>& request,
                                     const br::timings& timings) override {
        return std::as_const(*this).begin_request_headers(engines, meta, request, timings);
    }
    policy_run begin_request_endpoints(const std::shared_ptr<flt::engines>& engines, const network::flow_meta& meta,
                                       const std::shared_ptr<br::request>& request,
                                       const std::vector<std::string>& addresses,
                                       const br::timings& timings) override {
        return std::as_const(*this).begin_request_endpoints(engines, meta, request, addresses, timings);
    }
    policy_run begin_response(const std::shared_ptr<flt::engines>& engines, const network::flow_meta& meta,
                              const std::shared_ptr<br::request>& request,
                              const std::shared_ptr<br::response>& response, bool complete,
                              const br::timings& timings) override {
        return std::as_const(*this).begin_response(engines, meta, request, response, complete, timings);
    }

    // The cursor forms of the three scans; the methods above run them to the end. A preparation
    // failure becomes the run's verdict as it becomes the scan's there; a request head the parser
    // refuses throws http::protocol_error from here or from the run's advance and resume.
    policy_run begin_request_headers(const std::shared_ptr<flt::engines>& engines, const network::flow_meta& meta,
                                     const std::shared_ptr<br::request>& request,
                                     const br::timings& timings = {}) const;
    policy_run begin_request_endpoints(const std::shared_ptr<flt::engines>& engines, const network::flow_meta& meta,
                                       const std::shared_ptr<br::request>& request,
                                       const std::vector<std::string>& addresses,
                                       const br::timings& timings = {}) const;
    policy_run begin_response(const std::shared_ptr<flt::engines>& engines, const network::flow_meta& meta,
                              const std::shared_ptr<br::request>& request,
                              const std::shared_ptr<br::response>& response, bool complete,
                              const br::timings& timings = {}) const;

    const std::string& reason() const { return reason_; }
    const compiled_policy& compiled() const { return *compiled_; }

    // The exclusion mask of each phase, stored in the request's (or the response's) `excludes`. The
    // request detection asks the bypass detector too unless `gray` is empty or every bit is set
    // already; it records on the request when the filter bit came from a bypass grant alone.
    void detect_request(const std::shared_ptr<gray::engine>& gray, const network::flow_meta& meta,
                        const std::shared_ptr<br::request>& request) const;
    void detect_endpoints(br::request& request, const std::vector<std::string>& addresses) const;
    // True when the response's filter bit comes from the exclusions (the response phase then stops),
    // false when only a bypass grant set it, or nothing did.
    bool detect_response(const br::request& request, br::response& response) const;

private:
    // Marks an ad or privacy block to be answered as an image (throws for a verdict that passes).
    void adjust_blocked_as_image(br::verdict& verdict, const br::request& request) const;

    std::shared_ptr<const compiled_policy> compiled_;
    std::string reason_;
    std::uint64_t generation_ = 0;
};

struct policy_factory {
    // Builds the policy's holders too: for tests and one-off use. Connections use the other form.
    static std::shared_ptr<processor> construct(const cfg::policy& record, std::string reason);
    static std::shared_ptr<processor> construct(std::shared_ptr<const compiled_policy> compiled, std::string reason,
                                                std::uint64_t generation = 0);
};

// Marks an ad or privacy block of `policy` to be answered as an image (throws for a verdict that passes).
void adjust_blocked_as_image(const cfg::policy& policy, br::verdict& verdict, const br::request& request);

// The transaction verdict of a filter verdict: blocked for a block; filter code and texts moved over.
br::verdict to_verdict(flt::verdict&& v);

// Which bypass a block may offer: 0 none, 1 plain, 2 with a token; never for the advanced rules.
std::uint32_t bypass_mode(const gl::config& bypass, std::uint32_t filter);

// Whether a blocked request is better answered with an image than with a page.
bool guess_image_request(std::string_view url, std::string_view host, std::string_view accept,
                         std::string_view user_agent, bool apply_replace_heuristics);

// The input of every filter call of one scan. With the filter bit excluded no filter is enabled,
// unless a bypass grant alone set it: then only the filters whose blocks may be bypassed stand down.
flt::scan_context make_scan_context(const network::flow_meta& meta, const br::request& request,
                                    const gl::config& bypass);

// The filters a bypass grant leaves enabled: every one the policy's bypass settings keep from offering
// a bypass, and the advanced rules, which never offer one.
std::bitset<23> enabled_after_grant(const gl::config& bypass);

// The bypass token a request presents: its X-Tesmarq-ByPass header, else the cookie of that name;
// empty when it presents none.
std::string bypass_token_from_request(const br::request& request);

// Removes the bypass cookie's pairs from the request's Cookie fields (and a field left empty).
void remove_bypass_cookie(br::request& request);

// The host of the Referer header (read as an http:// URL when it names no scheme), canonical; empty
// without a Referer or when it does not parse.
std::string referer_host(const br::request& request);

}  // namespace br
