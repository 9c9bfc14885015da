// The holders, from a policy's filters built once by the filter list.
#include "libs.core/br/scanners.hpp"

#include "libs.core/flt/av_filter.hpp"
#include "libs.core/flt/htm/filter.hpp"
#include "libs.core/flt/lang_filter.hpp"

namespace br {

std::shared_ptr<const cscanner> cscanner_factory::construct(const cfg::policy& policy) {
    return construct(build_filters(policy));
}

std::shared_ptr<const cscanner> cscanner_factory::construct(const filter_set& built) {
    return std::make_shared<const cscanner>(request_members(built));
}

oscanner::sizes oscanner_factory::body_sizes(const cfg::policy& policy) {
    oscanner::sizes s;
    for (const auto& d : filter_list())
        if (d.body_size && d.body_bytes) s.*d.body_size = d.body_bytes(policy);
    return s;
}

std::shared_ptr<const oscanner> oscanner_factory::construct(const cfg::policy& policy) {
    return construct(policy, build_filters(policy));
}

std::shared_ptr<const oscanner> oscanner_factory::construct(const cfg::policy& policy, const filter_set& built) {
    const auto at = [&](std::string_view name) { return built.at(descriptor_index(name)).get(); };
    auto active = [](const auto* f) { return f && f->active(); };
    const bool reads_bodies = active(dynamic_cast<const flt::av::filter0*>(at("av"))) ||
                              active(dynamic_cast<const flt::lang::filter0*>(at("lang"))) ||
                              active(dynamic_cast<const flt::htm::filter0*>(at("htm"))) ||
                              !policy.rules.cnt.file_contents.empty();
    return std::make_shared<const oscanner>(response_members(built), body_sizes(policy), reads_bodies);
}

}  // namespace br
