#pragma once
// The hosts and URLs the filters judge, all read from the request's canonical view: inside an
// intercepted tunnel the CONNECT host (a tunnel opened to a blocked site stays blocked), and beside
// it the inner Host when that names another host; otherwise the host the request names.
#include <memory>
#include <string>

#include "include.core/records/request.hpp"
#include "libs.core/protocol/canonical.hpp"

namespace flt {

inline std::string request_host(const br::request& request) { return http::request_view(request)->host; }

inline std::string request_host(const std::shared_ptr<br::request>& request) {
    return request ? request_host(*request) : std::string();
}

// The canonical URL every URL filter matches; empty for a null request.
inline std::string request_url(const std::shared_ptr<br::request>& request) {
    return request ? http::request_view(*request)->url : std::string();
}

// Calls `judge` with each host (then URL) the filters judge: the view's, then the inner one when the
// tunnel's inner Host names another host. Stops at, and returns, the first answer that is true.
template <typename Judge>
bool any_host(const br::request& request, Judge&& judge) {
    const auto held = http::request_view(request);
    const auto& view = *held;
    if (judge(view.host)) return true;
    return !view.inner_host.empty() && judge(view.inner_host);
}

// The URLs also come in the form servers that decode before routing read (http::matching_url), where
// that differs: a block of either form blocks.
template <typename Judge>
bool any_url(const br::request& request, Judge&& judge) {
    const auto held = http::request_view(request);
    const auto& view = *held;
    for (const std::string* url : {&view.url, &view.match_url, &view.inner_url, &view.inner_match_url})
        if (!url->empty() && judge(*url)) return true;
    return false;
}

}  // namespace flt
