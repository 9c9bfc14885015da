#include "libs/network_session/processor.hpp"

#include "include.core/records/flow.hpp"
#include "libs.core/app/engine.hpp"
#include "libs.core/br/filter.hpp"
#include "libs.core/cats/detector.hpp"
#include "libs.core/flt/engines.hpp"
#include "libs.core/flt/request_host.hpp"

namespace network {

std::int64_t detect_categories(const std::shared_ptr<br::filter>& filter, const br::request& request) {
    const auto engines = filter ? filter->engines() : nullptr;
    if (!engines || !engines->categories) return 0;
    return static_cast<std::int64_t>(engines->categories->detect(flt::request_host(request), cats::source::all));
}

std::string detect_app(const std::shared_ptr<br::filter>& filter, const flow_meta& meta, const br::request& request) {
    const auto engines = filter ? filter->engines() : nullptr;
    if (!engines || !engines->apps) return {};
    app::query q;
    q.host = flt::request_host(request);
    // Inside a decrypted tunnel the origin is known already.
    if (!meta.origin_ip.empty()) q.addresses.push_back(meta.origin_ip);
    return engines->apps->detect(q).app;
}

}  // namespace network
