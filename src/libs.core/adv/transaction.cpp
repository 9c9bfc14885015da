#include "libs.core/adv/transaction.hpp"

#include <algorithm>

#include <boost/lexical_cast.hpp>

#include "include.core/utility/text/text.hpp"
#include "libs.core/adv/acl.hpp"
#include "libs.core/adv/groups.hpp"
#include "libs.core/flt/request_host.hpp"
#include "libs.core/protocol/content.hpp"
#include "libs.core/protocol/target.hpp"

namespace adv {

const utility::ip::parser& address_parser() {
    static const utility::ip::parser parser;
    return parser;
}

address parse_address(std::string_view text) {
    address a;
    if (text.empty()) return a;
    if (utility::ip::parse_v4(address_parser(), text, a.v4))
        a.kind = address::family::v4;
    else if (utility::ip::convert_v6(text, a.v6))
        a.kind = address::family::v6;
    return a;
}

transaction::transaction(const std::shared_ptr<br::request>& request, const std::shared_ptr<br::response>& response,
                         const context& ctx, std::size_t slots, const pattern_groups* groups)
    : request_(request), response_(response), ctx_(ctx), slots_(slots), groups_(groups) {
    if (slots <= inline_answers_.size()) {
        answers_ = inline_answers_.data();
    } else {
        more_answers_.resize(slots);
        answers_ = more_answers_.data();
    }
    std::fill(answers_, answers_ + slots, std::int8_t{-1});
}

std::string_view transaction::host() {
    if (!host_) host_ = flt::request_host(request_);
    return *host_;
}

std::string_view transaction::url() {
    if (!url_) {
        url_ = flt::request_url(request_);
        if (ctx_.decoded_url && request_) {
            const auto held = http::request_view(*request_);
            if (!held->match_url.empty()) url_ = held->match_url;
        }
    }
    return *url_;
}

std::string_view transaction::method() {
    if (!method_) {
        method_ = request_ ? request_->method : std::string();
        utility::text::ascii_lower_in_place(*method_);
    }
    return *method_;
}

std::string_view transaction::request_header(std::string_view name) const {
    if (!request_) return {};
    const std::string* value = request_->headers.find(name);
    return value ? std::string_view(*value) : std::string_view();
}

std::string_view transaction::request_media_type() {
    if (!request_media_) request_media_ = http::get_content_type(request_).first;
    return *request_media_;
}

std::string_view transaction::response_media_type() {
    if (!response_media_) response_media_ = http::get_content_type(response_).first;
    return *response_media_;
}

std::optional<std::uint32_t> transaction::port() {
    if (!port_) {
        std::string text;
        if (!request_) {
        } else if (request_->style == br::origin_style) {
            // Inside an intercepted tunnel the request names no port of its own: the CONNECT's counts.
            text = ctx_.connect_port;
        } else {
            text = http::get_target_from_request(request_).port;
        }
        std::uint32_t n = 0;
        if (!text.empty() && boost::conversion::try_lexical_convert(text, n))
            port_.emplace(n);
        else
            port_.emplace(std::nullopt);
    }
    return *port_;
}

const address& transaction::client() {
    if (!client_) client_ = parse_address(ctx_.client);
    return *client_;
}

const std::vector<address>& transaction::destinations() {
    if (!destinations_) {
        destinations_.emplace();
        destinations_->reserve(ctx_.destinations.size());
        for (const auto& text : ctx_.destinations) destinations_->push_back(parse_address(text));
    }
    return *destinations_;
}

bool transaction::holds(const acl& a) {
    const auto slot = a.slot();
    if (slot >= slots_) return a.holds(*this);
    auto& answer = answers_[slot];
    if (answer < 0 && !(groups_ && groups_->answer(slot, *this, answers_))) answer = a.holds(*this) ? 1 : 0;
    return answer == 1;
}

}  // namespace adv
