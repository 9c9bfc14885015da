#include "libs/network_session/processor.hpp"

#include "include.core/records/flow.hpp"
#include "libs.core/br/filter.hpp"
#include "libs.core/br/policies.hpp"
#include "libs.core/app/engine.hpp"
#include "libs.core/flt/engines.hpp"
#include "libs.core/protocol/target.hpp"

namespace br {

namespace {

class pass_through final : public processor {
public:
    pass_through(std::string name, bool skip_limits, bool skip_auth, bool skip_decrypt = false)
        : name_(std::move(name)), skip_limits_(skip_limits), skip_auth_(skip_auth), skip_decrypt_(skip_decrypt) {}
    const std::string& name() const override { return name_; }
    bool skip_limits() const override { return skip_limits_; }
    bool skip_auth() const override { return skip_auth_; }
    bool skip_auth_for(const network::flow_meta&, br::request&) override { return skip_auth_; }
    br::verdict scan_request_headers(const std::shared_ptr<flt::engines>&, const network::flow_meta&,
                                     br::request& request, network::filter_durations&) override {
        request.policy = name_;
        return {};
    }
    bool skip_decrypt() const override { return skip_decrypt_; }
    br::verdict scan_request_endpoints(const std::shared_ptr<flt::engines>&, const network::flow_meta&, br::request*,
                                       const std::vector<std::string>&, network::filter_durations&) override {
        return {};
    }
    std::uint64_t wanted_body_size(const br::request&, br::response&) override { return 0; }
    void scan_response(br::verdict& verdict, const std::shared_ptr<flt::engines>&, const network::flow_meta&,
                       const br::request&, br::response& response, std::int32_t,
                       network::filter_durations&) override {
        verdict = br::verdict();
        response.policy = name_;
    }

private:
    std::string name_;
    bool skip_limits_;
    bool skip_auth_;
    bool skip_decrypt_;
};

}  // namespace

std::shared_ptr<processor> select_processor(const std::shared_ptr<br::filter>& filter, const std::string&,
                                            const std::string&) {
    const auto policies = filter ? filter->policies() : nullptr;
    if (!policies) return std::make_shared<pass_through>("default", false, false);
    const auto& p = policies->default_policy();
    return std::make_shared<pass_through>(p.name, p.skip_limits, p.skip_auth, p.skip_decrypt);
}

}  // namespace br

namespace network {

std::int64_t detect_categories(const std::shared_ptr<br::filter>&, const br::request&) { return 0; }

std::string detect_app(const std::shared_ptr<br::filter>& filter, const flow_meta& meta, const br::request& request) {
    const auto engines = filter ? filter->engines() : nullptr;
    if (!engines || !engines->apps) return {};
    app::query q;
    q.host = http::get_host(request);
    // Inside a decrypted tunnel the origin is known already.
    if (!meta.origin_ip.empty()) q.addresses.push_back(meta.origin_ip);
    return engines->apps->detect(q).app;
}

}  // namespace network
