#include "libs.core/flt/av_filter.hpp"

#include "libs.core/av/client/client.hpp"
#include "libs.core/flt/body_format.hpp"
#include "libs.core/flt/engines.hpp"

namespace flt::av {

namespace {

// What the policy loader makes of a maxsize of 0.
constexpr std::uint64_t default_maxsize = 1048576;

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
    return may_want_body(read_body_format(response), [this](std::string_view type) { return should_scan(type); });
}

bool filter0::would_pause(const std::shared_ptr<flt::engines>& engines, const scan_context& context,
                          const std::shared_ptr<br::request>& request,
                          const std::shared_ptr<br::response>& response) const {
    if (!engines || !request || !response || !active() || !is_success_status(*response)) return false;
    if (!context.allows(filter_av) || !engines->av) return false;
    if (!response->body || response->body->empty()) return false;
    return should_scan(read_body_format(response).media_type);
}

verdict filter0::unavailable(std::string reason) const {
    if (rule_.fail_safe) return block_verdict(filter_av, "antivirus_failsafe", std::move(reason));
    verdict v;
    v.debug = std::move(reason);
    return v;
}

verdict filter0::do_check_response(const std::shared_ptr<flt::engines>& engines, const scan_context& context,
                                   const std::shared_ptr<br::request>&, const std::shared_ptr<br::response>& response) const {
    if (!context.allows(filter_av)) return empty_verdict();
    const auto format = read_body_format(response);
    if (!should_scan(format.media_type)) return empty_verdict();
    const auto& client = engines->av;
    if (!client) return empty_verdict();
    const auto& body = response->body;
    if (!body || body->empty()) return empty_verdict();
    // A scan without a clean answer: blocked with fail_safe, else passed with its reason noted.
    auto unclean = [this](std::string reason) {
        verdict v;
        if (rule_.fail_safe) {
            v = block_verdict(filter_av, "antivirus_failsafe", std::move(reason));
        } else {
            v.debug = std::move(reason);
        }
        return v;
    };
    // Pieces of a file cannot be judged one by one: a signature may span two of them.
    if (partial_answer(*response) && !whole_from_first_byte(*response))
        return unclean("partial content");
    if (!format.codings.scannable()) return unclean("unscannable content coding " + format.codings.unscannable);
    if (response->body_cut) return unclean("larger than the scan limit");
    // The service sees what the browser will: the body with its codings undone. A damaged stream is
    // scanned as far as it decodes, which is as far as a browser gets too.
    const std::uint64_t limit = rule_.maxsize ? rule_.maxsize : default_maxsize;
    const auto decoded = htm::decode_body(limit, body, format.codings, htm::decode_mode::partial);
    if (!decoded.bytes || decoded.bytes->empty()) return empty_verdict();
    if (decoded.report.cut || decoded.bytes->size() > limit) return unclean("larger than the scan limit");
    auto result = client->scan_buf(decoded.bytes->data(), decoded.bytes->size());
    if (!result.safe) return block_verdict(filter_av, "antivirus_block", std::move(result.reason));
    if (!result.reason.empty()) return unclean(std::move(result.reason));
    return empty_verdict();
}

std::shared_ptr<filter0> factory(const rule& r) { return std::make_shared<filter0>(r); }

}  // namespace flt::av
