#pragma once
// The engines bundle of one configuration generation: built once, never changed, shared by every
// connection that scans with it. Every reader tests its member for presence: a filter whose engine is
// absent lets the request pass.
#include <memory>

#include "libs.core/flt/engines_config.hpp"

namespace ads { class itlds; }
namespace ads::block { class ikernel; }
namespace ads::hide { class ikernel; }
namespace ads::adapt { class iengine; }
namespace cats { class detector; }
namespace cats::txt { class ikernel; }
namespace blacklist { class imatcher; }
namespace geoip { class engine; }
namespace adult::phrases { class imatcher; }
namespace adult::adapter { class iengine; }
namespace contents { class stream_engine; }
namespace text_classifier { class iclassifier; }
namespace gray { class engine; }
namespace app { class engine; }
namespace gsb { class ichecker; }
namespace av { class client; }

namespace flt {

// Members are released in reverse order when the last holder lets go.
class engines final {
public:
    std::shared_ptr<ads::itlds> tlds;
    std::shared_ptr<ads::block::ikernel> adblock;  // over private copies of the ad-block lists
    std::shared_ptr<ads::block::ikernel> privacy;  // the same for the privacy lists
    std::shared_ptr<ads::hide::ikernel> adblock_hide;
    std::shared_ptr<ads::hide::ikernel> privacy_hide;
    std::shared_ptr<ads::adapt::iengine> adapt;  // user styles and scripts, when a policy adapts pages
    std::shared_ptr<::cats::detector> categories;  // in both builds
    std::shared_ptr<::blacklist::imatcher> ctiru;
    std::shared_ptr<contents::stream_engine> contents;
    std::shared_ptr<::cats::txt::ikernel> custom;
    std::shared_ptr<adult::phrases::imatcher> weighted;
    std::shared_ptr<adult::phrases::imatcher> heuristics;
    std::shared_ptr<::blacklist::imatcher> iwf;
    std::shared_ptr<::geoip::engine> geoip;
    std::shared_ptr<::gsb::ichecker> gsb;
    std::shared_ptr<::av::client> av;
    std::shared_ptr<::app::engine> apps;  // in both builds
    std::shared_ptr<text_classifier::iclassifier> dynamic;
    std::shared_ptr<adult::adapter::iengine> safe_search;
    std::shared_ptr<::gray::engine> gray;  // the bypass-token engine, in both builds
};

struct engines_factory {
    // The bundle of the first build at start: the category detector, the bypass-token engine and the
    // application engine.
    static std::shared_ptr<engines> construct(const cfg::engines_config& config);
    // Every engine whose input is present; called at every creation and reload.
    static std::shared_ptr<engines> construct_all(const cfg::engines_config& config);
};

}  // namespace flt
