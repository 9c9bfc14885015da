#pragma once
// The session's runtime policy (src/libs.core/br) and the detectors the session runs itself once a
// request head is parsed.
#include <cstdint>
#include <memory>
#include <string>

#include "include.core/records/flow.hpp"
#include "include.core/records/request.hpp"
#include "libs.core/br/policy.hpp"

namespace br {
class filter;
}  // namespace br

namespace network {

// The runtime policy of {address, user name}, chosen from the filter's current policy set; never
// null. Without a policy set: a policy named "default" that filters nothing.
std::shared_ptr<br::policy> select_policy(const std::shared_ptr<br::filter>& filter, const std::string& user_ip,
                                          const std::string& user_name);

// Category mask of the host the filters judge (0: no detector).
std::int64_t detect_categories(const std::shared_ptr<br::filter>& filter, const br::request& request);
// Application of the request (empty: no detector).
std::string detect_app(const std::shared_ptr<br::filter>& filter, const flow_meta& meta, const br::request& request);

}  // namespace network
