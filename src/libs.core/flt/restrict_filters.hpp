#pragma once
// The two filters that steer outside services by request headers they honour instead of blocking:
// the tenant filter (filter_tenants: anonymous chat, safe search, the workspace, Google domain and
// Microsoft tenant headers) and the YouTube filter (filter_yt: YouTube-Restrict). The request holder
// calls them last, for requests that are not CONNECT, and whatever the scan context enables: a
// request excluded from filtering still gets the headers.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "include.core/flt/rules.hpp"
#include "libs.core/flt/filter.hpp"

namespace flt {

// Sets `name` to `value` as the only field of that name: a second copy the browser sent would
// otherwise reach the origin beside the filter's and could widen the restriction.
void set_only_header(http::headers& headers, std::string_view name, std::string_view value);

}  // namespace flt

namespace flt::tenants {

inline constexpr std::string_view chat_host = "chatgpt.com";
inline constexpr std::string_view google_domain = "google.com";
inline constexpr std::string_view consumer_host = "login.live.com";

// The host is the Google domain or a name under it.
bool is_google_host(std::string_view host);
bool is_organisational_host(std::string_view host);

class filter0 final : public request_filter<filter0> {
public:
    explicit filter0(const rule& r);

private:
    friend class request_filter<filter0>;
    verdict do_check_request(const std::shared_ptr<flt::engines>& engines, const scan_context& context,
                             const std::shared_ptr<br::request>& request) const;
    verdict block_anonymous_chat(const std::string& host, const std::shared_ptr<br::request>& request) const;
    verdict add_headers(const flt::engines& engines, const std::string& host, br::request& request) const;

    const tenants::rule rule_;
};

// Throws std::runtime_error for the two settings that cannot work: anonymous chat blocking without
// prefixes, a Microsoft context without tenants or a policy.
std::shared_ptr<filter0> factory(const rule& r);

}  // namespace flt::tenants

namespace flt::yt {

// 0 off, 1 moderate, 2 strict.
using mode = std::uint32_t;

bool is_video_host(std::string_view host);

class filter0 final : public request_filter<filter0> {
public:
    explicit filter0(mode m);

private:
    friend class request_filter<filter0>;
    verdict do_check_request(const std::shared_ptr<flt::engines>& engines, const scan_context& context,
                             const std::shared_ptr<br::request>& request) const;

    const yt::mode mode_;
};

std::shared_ptr<filter0> factory(mode m);

}  // namespace flt::yt
