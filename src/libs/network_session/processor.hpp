#pragma once
// The session's runtime policy (src/libs.core/br): its selection in a configuration generation, and
// the detectors the session runs itself once a request head is parsed.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "include.core/records/flow.hpp"
#include "include.core/records/request.hpp"
#include "libs.core/br/policies.hpp"
#include "libs.core/br/policy.hpp"
#include "libs/network_session/steps.hpp"

namespace br {
class filter;
struct generation;
}  // namespace br
namespace flt { class engines; }

namespace network {

struct session_services;
class transaction;

// The runtime policy of {address, user name} in generation `g`, chosen here and now; never null.
// `directory` is `ask` or `none` (a group answer not cached is no match). Without a generation or a
// policy set: a policy named "default" that filters nothing.
std::shared_ptr<br::policy> select_policy(const std::shared_ptr<const br::generation>& g, const br::identity& who,
                                          br::directory_use directory);

// Chooses the transaction's policy in `g` for the flow's identity (address, user name), then calls
// `next` on the session's strand. A choice that needs no directory look-up is made inline and `next`
// runs inside this call; otherwise the look-up runs on the services pool and the session waits (it
// does nothing else meanwhile; `hold` keeps it until the choice is made). A full pool, a failed job or
// the selection time limit give the choice the failed look-up gives. Without a generation (or policy
// set) the policy is the none-policy.
// `why` decides the debug records, and an authenticated choice that lands on the policy the
// connection has (same name, same generation) keeps the processor it has.
void choose_policy(const session_ptr& hold, const session_services& services, transaction& tx,
                   std::shared_ptr<const br::generation> g, std::function<void()> next,
                   policy_choice why = policy_choice::identity);

// Category mask of the host the filters judge (0: no detector).
std::int64_t detect_categories(const std::shared_ptr<flt::engines>& engines, const br::request& request);
// Application of the request (empty: no detector).
std::string detect_app(const std::shared_ptr<flt::engines>& engines, const flow_meta& meta,
                       const br::request& request);

}  // namespace network
