#include "libs.core/flt/restrict_filters.hpp"

#include <array>
#include <stdexcept>
#include <vector>

#include "libs.core/adult/adapter.hpp"
#include "libs.core/flt/engines.hpp"
#include "libs.core/flt/request_host.hpp"
#include "libs.core/protocol/target.hpp"

namespace flt {

void set_only_header(http::headers& headers, std::string_view name, std::string_view value) {
    if (headers.count(name) > 1) headers.remove(name);
    headers.set(name, value);
}

namespace {

std::string lower_host(const br::request& request) { return http::detail::to_lower(request_host(request)); }

bool get_or_post(const br::request& request) {
    return http::detail::iequals(request.method, "get") || http::detail::iequals(request.method, "post");
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += '|';
        out += p;
    }
    return out;
}

}  // namespace

}  // namespace flt

namespace flt::tenants {

namespace {

constexpr std::array<std::string_view, 3> organisational_hosts{"login.microsoftonline.com", "login.microsoft.com",
                                                               "login.windows.net"};

}  // namespace

bool is_google_host(std::string_view host) {
    if (host == google_domain) return true;
    return host.size() > google_domain.size() && host.ends_with(google_domain) &&
           host[host.size() - google_domain.size() - 1] == '.';
}

bool is_organisational_host(std::string_view host) {
    for (auto h : organisational_hosts)
        if (host == h) return true;
    return false;
}

filter0::filter0(const rule& r) : request_filter<filter0>(true), rule_(r) {}

verdict filter0::do_check_request(const std::shared_ptr<flt::engines>& engines, const scan_context&,
                                  const std::shared_ptr<br::request>& request) const {
    const auto host = lower_host(*request);
    auto v = block_anonymous_chat(host, request);
    if (v.action == action::block) return v;
    return add_headers(*engines, host, *request);
}

verdict filter0::block_anonymous_chat(const std::string& host, const std::shared_ptr<br::request>& request) const {
    if (!rule_.chatgpt_block_anonymous || host != chat_host) return empty_verdict();
    const auto held = http::request_view(*request);
    const auto& view = *held;
    for (const auto& prefix : rule_.chatgpt_anonymous_urls) {
        // The URL as servers that decode before routing read it blocks as well.
        if (!http::detail::istarts_with(view.url, prefix) &&
            (view.match_url.empty() || !http::detail::istarts_with(view.match_url, prefix)))
            continue;
        verdict v;
        v.action = action::block;
        v.filter = filter_tenants;
        v.param1 = "chatgpt_anon_block";
        // The block quotes the URL as the browser sent it.
        v.param2 = "url " + http::get_full_url(request) + " starts with " + prefix;
        return v;
    }
    return empty_verdict();
}

verdict filter0::add_headers(const flt::engines& engines, const std::string& host, br::request& request) const {
    std::vector<std::string> tags, details;
    auto& h = request.headers;
    if (rule_.enable_safe_search && engines.safe_search && !host.empty() && get_or_post(request)) {
        const auto a = engines.safe_search->adapt(host, request.url);
        if (!a.element_name.empty()) {
            tags.emplace_back("ssearch");
            details.push_back(a.engine_name.empty() ? a.element_name : a.element_name + "," + a.engine_name);
        }
    }
    if (!rule_.google_apps_allowed_domains.empty() && is_google_host(host)) {
        set_only_header(h, "X-GoogApps-Allowed-Domains", rule_.google_apps_allowed_domains);
        tags.emplace_back("google_apps");
        details.push_back(host + "," + rule_.google_apps_allowed_domains);
    }
    if (!rule_.chatgpt_allowed_workspaces.empty() && host == chat_host) {
        set_only_header(h, "ChatGPT-Allowed-Workspace-Id", rule_.chatgpt_allowed_workspaces);
        tags.emplace_back("chatgpt_workspaces");
        details.push_back(host + "," + rule_.chatgpt_allowed_workspaces);
    }
    if (rule_.block_ms_consumer_applications && host == consumer_host) {
        set_only_header(h, "sec-Restrict-Tenant-Access-Policy", "restrict-msa");
        tags.emplace_back("ms_consumer");
        details.push_back(host);
    }
    const bool organisational = is_organisational_host(host);
    if (!rule_.ms_restrict_context.empty() && !rule_.ms_restrict_tenants.empty() && organisational) {
        set_only_header(h, "Restrict-Access-To-Tenants", rule_.ms_restrict_tenants);
        set_only_header(h, "Restrict-Access-Context", rule_.ms_restrict_context);
        tags.emplace_back("ms_tenants_v1");
        details.push_back(host);
    }
    if (!rule_.ms_restrict_context.empty() && !rule_.ms_restrict_policy.empty() &&
        (organisational || host == consumer_host)) {
        set_only_header(h, "sec-Restrict-Tenant-Access-Policy", rule_.ms_restrict_context + ":" + rule_.ms_restrict_policy);
        tags.emplace_back("ms_tenants_v2");
        details.push_back(host);
    }
    if (tags.empty()) return empty_verdict();
    verdict v;
    v.action = action::modify;
    v.filter = filter_tenants;
    v.param1 = joined(tags);
    v.param2 = joined(details);
    return v;
}

std::shared_ptr<filter0> factory(const rule& r) {
    if (r.chatgpt_block_anonymous && r.chatgpt_anonymous_urls.empty())
        throw std::runtime_error("br::flt::tenants::filter - anonymous chatgpt urls set is empty");
    if (!r.ms_restrict_context.empty() && r.ms_restrict_tenants.empty() && r.ms_restrict_policy.empty())
        throw std::runtime_error(
            "br::flt::tenants::filter - ms restrict context is set but v1 or v2 restrictions are empty");
    return std::make_shared<filter0>(r);
}

}  // namespace flt::tenants

namespace flt::yt {

namespace {

constexpr std::array<std::string_view, 5> video_hosts{"www.youtube.com", "m.youtube.com", "youtubei.googleapis.com",
                                                      "youtube.googleapis.com", "www.youtube-nocookie.com"};

}  // namespace

bool is_video_host(std::string_view host) {
    for (auto h : video_hosts)
        if (host == h) return true;
    return false;
}

filter0::filter0(mode m) : request_filter<filter0>(m != 0), mode_(m) {}

verdict filter0::do_check_request(const std::shared_ptr<flt::engines>&, const scan_context&,
                                  const std::shared_ptr<br::request>& request) const {
    if (mode_ == 0) return empty_verdict();
    const auto host = lower_host(*request);
    if (host.empty() || !get_or_post(*request) || !is_video_host(host)) return empty_verdict();
    set_only_header(request->headers, "YouTube-Restrict", mode_ == 1 ? "Moderate" : "Strict");
    verdict v;
    v.action = action::modify;
    v.filter = filter_yt;
    v.param1 = "yt_enforce";
    v.param2 = host;
    return v;
}

std::shared_ptr<filter0> factory(mode m) { return std::make_shared<filter0>(m); }

}  // namespace flt::yt
