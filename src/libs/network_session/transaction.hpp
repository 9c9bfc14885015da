#pragma once
// One request of a session and what is decided about it: its record (the flow, with the request,
// the response, their verdicts and the pinned configuration generation), the policy that processes
// it, the limits of its body reads and the share of the buffering budget its body holds. The session
// keeps one and renews it in place for each request of the connection.
#include <cstdint>
#include <memory>

#include "include.core/records/flow.hpp"
#include "libs/network_session/buffer_budget.hpp"
#include "libs/network_session/lazy_limit.hpp"
#include "libs/network_session/session_services.hpp"

namespace br { class policy; }
namespace flt { class engines; }

namespace network {

class browser_side;
class origin_side;

class transaction {
public:
    explicit transaction(const session_services& services);
    transaction(const transaction&) = delete;
    transaction& operator=(const transaction&) = delete;

    const session_services& services() const { return services_; }

    // ---- the record ----

    network::flow& flow() { return flow_; }
    const network::flow& flow() const { return flow_; }
    // The request, once its head is parsed: every state after the parse finds it.
    br::request& request() const { return *flow_.request; }
    // The response, once the origin's head is parsed or a reply is built.
    br::response& response() const { return *flow_.response; }
    // Starts the record of the connection's next request, which keeps what the connection decided
    // (addresses, user, policy) and nothing of this one's messages.
    void next();
    // The number the next record will get.
    std::uint64_t records() const { return counter_; }
    // Numbers the connection's first record (1), which the session made with it.
    void first();

    // ---- the policy ----

    // Chosen at the accept, before any request; switched after authentication and when the
    // configuration changed.
    br::policy& policy() const { return *policy_; }
    const std::shared_ptr<br::policy>& shared_policy() const { return policy_; }
    bool has_policy() const { return static_cast<bool>(policy_); }
    void use(std::shared_ptr<br::policy> policy) { policy_ = std::move(policy); }

    // ---- the configuration generation ----

    // Pins the filter's current generation: every filter step of the transaction reads it.
    void pin_generation();
    // The transaction has no filter step left.
    void release_generation() { flow_.generation.reset(); }
    // The pinned generation's engines; null when none is pinned.
    std::shared_ptr<flt::engines> engines() const;
    // The pinned generation has policies other than the one the connection uses.
    bool policy_outdated() const;

    // ---- limits and budget ----

    // The limits of one response's reads and writes, and of one request body's reads: each state
    // that arms one names its arming, so that a state ending late cannot clear its successor's.
    lazy_limit response_limit;
    lazy_limit request_limit;
    // The budget the response bodies held for the filters share, and this transaction's share of it.
    network::buffer_budget* buffer_budget = &network::buffer_budget::process();
    network::buffer_lease body_lease;

private:
    const session_services& services_;
    network::flow flow_;
    std::uint64_t counter_ = 0;
    std::shared_ptr<br::policy> policy_;
};

// Stamps the end of the record and the bytes each connection carried in it.
void finish_flow_counters(const browser_side& browser, const origin_side& origin, transaction& tx);

}  // namespace network
