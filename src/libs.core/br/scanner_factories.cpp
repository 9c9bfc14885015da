// The filters of the holders, each from its part of the policy's rules.
#include "libs.core/br/scanners.hpp"

#include "libs.core/flt/adv_filter.hpp"
#include "libs.core/flt/av_filter.hpp"
#include "libs.core/flt/cats_filter.hpp"
#include "libs.core/flt/cnt_filter.hpp"
#include "libs.core/flt/cust_filter.hpp"
#include "libs.core/flt/heu_filter.hpp"
#include "libs.core/flt/htm/filter.hpp"
#include "libs.core/flt/lang_filter.hpp"
#include "libs.core/flt/list_filters.hpp"
#include "libs.core/flt/proto_filter.hpp"
#include "libs.core/flt/reputation_filters.hpp"
#include "libs.core/flt/restrict_filters.hpp"

namespace br {

std::shared_ptr<const cscanner> cscanner_factory::construct(const cfg::policy& policy) {
    const auto& r = policy.rules;
    cscanner::filters f;
    f.cats = flt::cats::factory(r.cats);
    f.cust = flt::cust::factory(r.custom);
    f.proto = flt::proto::factory(r.proto);
    f.ads = flt::urlb::factory(flt::filter_ads, r.ads);
    f.prv = flt::urlb::factory(flt::filter_prv, r.privacy);
    f.iwf = flt::blt::factory(flt::filter_iwf, r.iwf);
    f.ctiru = flt::blt::factory(flt::filter_ctiru, r.ctiru);
    f.app = flt::app::factory(r.apps);
    f.gsb = flt::gsb::factory(r.gsb);
    f.geo = flt::geo::factory(r.geoip);
    f.tenants = flt::tenants::factory(r.tenants);
    f.yt = flt::yt::factory(static_cast<flt::yt::mode>(r.youtube));
    f.adv = flt::adv::factory(r.adv);
    f.heu = flt::heu::factory(r.heu);
    return std::make_shared<const cscanner>(std::move(f));
}

oscanner::sizes oscanner_factory::body_sizes(const cfg::policy& policy) {
    const auto& r = policy.rules;
    oscanner::sizes s;
    s.cnt = r.cnt.max_first_bytes ? r.cnt.max_first_bytes : 256;
    // The language and the HTML filter read the same size of the policy's adult settings.
    s.lang = r.lang.phr.maximum_size;
    s.htm = r.lang.phr.maximum_size;
    s.av = r.av.maxsize ? r.av.maxsize : 1048576;
    return s;
}

std::shared_ptr<const oscanner> oscanner_factory::construct(const cfg::policy& policy) {
    oscanner::filters f;
    // Each holder builds its own engine from the text, at the same build of the policy.
    f.adv = flt::adv::factory(policy.rules.adv);
    const auto av = flt::av::factory(policy.rules.av);
    // The content filter's matchers are built here, once per policy: a refused pattern fails the build.
    f.cnt = flt::cnt::factory(policy.rules.cnt);
    const auto lang = flt::lang::factory(policy.rules.lang);
    const auto htm = flt::htm::factory(policy.rules.htm);
    const bool reads_bodies =
        av->active() || lang->active() || htm->active() || !policy.rules.cnt.file_contents.empty();
    f.av = av;
    f.lang = lang;
    f.htm = htm;
    return std::make_shared<const oscanner>(std::move(f), body_sizes(policy), reads_bodies);
}

}  // namespace br
