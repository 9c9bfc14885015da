#include "libs.core/flt/av_filter.hpp"

#include "libs.core/av/client/client.hpp"
#include "libs.core/flt/body_format.hpp"
#include "libs.core/flt/engines.hpp"

namespace flt::av {

namespace {

bool begins_with_any(std::string_view text, const std::set<std::string>& prefixes) {
    for (const auto& p : prefixes)
        if (text.starts_with(p)) return true;
    return false;
}

}  // namespace

filter0::filter0(const rule& r) : response_filter<filter0>(r.mode != 0), rule_(r) {}

bool filter0::should_scan(std::string_view media_type) const {
    switch (rule_.mode) {
        case 1: return begins_with_any(media_type, rule_.targets) && !begins_with_any(media_type, rule_.exclusions);
        case 2: return !begins_with_any(media_type, rule_.exclusions);
        default: return false;
    }
}

bool filter0::do_wants_body(const std::shared_ptr<br::response>& response) const {
    return should_scan(read_body_format(response).media_type);
}

verdict filter0::do_check_response(const std::shared_ptr<flt::engines>& engines, const scan_context& context,
                                   const std::shared_ptr<br::request>&, const std::shared_ptr<br::response>& response) const {
    if (!context.allows(filter_av)) return empty_verdict();
    if (!should_scan(read_body_format(response).media_type)) return empty_verdict();
    const auto& client = engines->av;
    if (!client) return empty_verdict();
    // Sent as buffered: still content-encoded, and only as much as the holder kept.
    const auto& body = response->body;
    if (!body || body->empty()) return empty_verdict();
    auto result = client->scan_buf(body->data(), body->size());
    verdict v;
    if (!result.safe) {
        v.param1 = "antivirus_block";
    } else if (!result.reason.empty() && rule_.fail_safe) {
        v.param1 = "antivirus_failsafe";
    } else {
        return empty_verdict();
    }
    v.action = action::block;
    v.filter = filter_av;
    v.param2 = std::move(result.reason);
    return v;
}

std::shared_ptr<filter0> factory(const rule& r) { return std::make_shared<filter0>(r); }

}  // namespace flt::av
