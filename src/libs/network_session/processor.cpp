#include "libs/network_session/processor.hpp"

#include "include.core/records/flow.hpp"
#include "libs.core/app/engine.hpp"
#include "libs.core/br/compiled_policy.hpp"
#include "libs.core/br/filter.hpp"
#include "libs.core/br/policies.hpp"
#include "libs.core/br/processor.hpp"
#include "libs.core/cats/detector.hpp"
#include "libs.core/flt/engines.hpp"
#include "libs.core/flt/request_host.hpp"
#include "libs.core/protocol/canonical.hpp"

namespace network {

std::shared_ptr<br::policy> select_policy(const std::shared_ptr<br::filter>& filter, const std::string& user_ip,
                                          const std::string& user_name) {
    if (const auto policies = filter ? filter->policies() : nullptr) return policies->select({user_ip, user_name});
    static const auto none = [] {
        br::cfg::policy p;
        p.name = "default";
        return br::compiled_policy_factory::construct(p);
    }();
    return br::policy_factory::construct(none, "default");
}

std::int64_t detect_categories(const std::shared_ptr<br::filter>& filter, const br::request& request) {
    const auto engines = filter ? filter->engines() : nullptr;
    if (!engines || !engines->categories) return 0;
    const auto held = http::request_view(request);
    const auto& view = *held;
    auto mask = engines->categories->detect(view.host, cats::source::all);
    // A tunnel whose inner Host names another host carries both sites' categories.
    if (!view.inner_host.empty()) mask |= engines->categories->detect(view.inner_host, cats::source::all);
    return static_cast<std::int64_t>(mask);
}

std::string detect_app(const std::shared_ptr<br::filter>& filter, const flow_meta& meta, const br::request& request) {
    const auto engines = filter ? filter->engines() : nullptr;
    if (!engines || !engines->apps) return {};
    app::query q;
    const auto held = http::request_view(request);
    const auto& view = *held;
    q.host = view.host;
    // Inside a decrypted tunnel the origin is known already.
    if (!meta.origin_ip.empty()) q.addresses.push_back(meta.origin_ip);
    auto found = engines->apps->detect(q).app;
    if (found.empty() && !view.inner_host.empty()) {
        // The inner Host may name an application the tunnel's own host does not.
        q.host = view.inner_host;
        found = engines->apps->detect(q).app;
    }
    return found;
}

}  // namespace network
