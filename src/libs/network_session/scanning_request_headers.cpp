// Provisional: stands in until this state is built; the request gets a 503 page.
#include "libs/network_session/road.hpp"
#include "libs.core/protocol/target.hpp"
#include "libs/network_session/states.hpp"

namespace network {

namespace {
void not_yet(const std::shared_ptr<network::session>& s) {
    fail_plain_request(s, 503, "The proxy does not forward requests yet.");
}
}  // namespace


network::target target_factory::parse(const std::shared_ptr<br::request>& request) {
    if (!request || request->style != br::proxy_style)
        throw proxy_error("target_factory::parse - request is not proxy style");
    return http::get_target_from_request(request);
}
void remove_upgrade_from_connection(http::headers&) {}
scanning_request_headers::scanning_request_headers(std::shared_ptr<network::session> session) : session_(std::move(session)) {}
void scanning_request_headers::scan_headers(std::string extra) { next_step(std::move(extra)); }
scanning_proxy_request_headers::scanning_proxy_request_headers(std::shared_ptr<network::session> session) : scanning_request_headers(std::move(session)) {}
void scanning_proxy_request_headers::block(const std::string& text) { fail_plain_request(session_, 403, text); }
void scanning_proxy_request_headers::next_step(std::string) { not_yet(session_); }
bool scanning_proxy_request_headers::postpone_block(const br::verdict&) { return false; }
scanning_origin_request_headers::scanning_origin_request_headers(std::shared_ptr<network::session> session) : scanning_request_headers(std::move(session)) {}
void scanning_origin_request_headers::block(const std::string& text) { fail_plain_request(session_, 403, text); }
void scanning_origin_request_headers::next_step(std::string) { not_yet(session_); }
bool scanning_origin_request_headers::postpone_block(const br::verdict&) { return false; }

}  // namespace network
