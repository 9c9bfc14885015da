#pragma once
// The runtime policy behind br::policy: runs the chains of the policy's shared holders for one
// connection and turns their verdicts into the transaction's verdict.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "libs.core/br/compiled_policy.hpp"
#include "libs.core/br/policy.hpp"
#include "libs.core/flt/filter.hpp"

namespace br {

class filter;

class processor final : public policy {
public:
    processor(std::shared_ptr<const compiled_policy> compiled, std::string reason);
    ~processor() override = default;

    std::string get_name() const override;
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

    const std::string& reason() const { return reason_; }
    const compiled_policy& compiled() const { return *compiled_; }

private:
    // Marks an ad or privacy block to be answered as an image (throws for a verdict that passes).
    void adjust_blocked_as_image(br::verdict& verdict, const br::request& request) const;

    mutable std::mutex mutex_;
    std::shared_ptr<const compiled_policy> compiled_;
    std::string reason_;
};

struct policy_factory {
    // Builds the policy's holders too: for tests and one-off use. Connections use the other form.
    static std::shared_ptr<processor> construct(const cfg::policy& record, std::string reason);
    static std::shared_ptr<processor> construct(std::shared_ptr<const compiled_policy> compiled, std::string reason);
};

// The transaction verdict of a filter verdict: blocked for a block; filter code and texts moved over.
br::verdict to_verdict(flt::verdict&& v);

// Which bypass a block may offer: 0 none, 1 plain, 2 with a token; never for the advanced rules.
std::uint32_t bypass_mode(const gl::config& bypass, std::uint32_t filter);

// Whether a blocked request is better answered with an image than with a page.
bool guess_image_request(std::string_view url, std::string_view host, std::string_view accept,
                         std::string_view user_agent, bool apply_replace_heuristics);

// The input of every filter call of one scan.
flt::scan_context make_scan_context(const network::flow_meta& meta, const br::request& request);

// The policy of {address, user name}: today the default policy of the filter's current policy set,
// reason "default". Never null; without a policy set, a policy named "default" that filters nothing.
std::shared_ptr<policy> select_processor(const std::shared_ptr<br::filter>& filter, const std::string& user_ip,
                                         const std::string& user_name);

}  // namespace br
