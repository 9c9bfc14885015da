#include "libs/network_session/transaction.hpp"

#include "libs.core/br/filter.hpp"
#include "libs.core/br/policy.hpp"
#include "libs/network_client/conn.hpp"
#include "libs/network_origin/connector.hpp"
#include "libs/network_session/browser_side.hpp"
#include "libs/network_session/origin_side.hpp"

namespace network {

transaction::transaction(const session_services& services)
    : response_limit(*services.strand), request_limit(*services.strand), services_(services) {}

void transaction::first() { flow_.id = ++counter_; }

void transaction::next() {
    network::flow next;
    next.id = ++counter_;
    next.style = flow_.style;
    next.meta.user_ip = flow_.meta.user_ip;
    next.meta.user_name = flow_.meta.user_name;
    next.meta.auth_package = flow_.meta.auth_package;
    next.meta.origin_ip = flow_.meta.origin_ip;
    next.meta.proxy_ip = flow_.meta.proxy_ip;
    flow_ = std::move(next);
}

void transaction::pin_generation() { flow_.generation = services_.filter->current(); }

std::shared_ptr<flt::engines> transaction::engines() const {
    return flow_.generation ? flow_.generation->engines : nullptr;
}

bool transaction::policy_outdated() const {
    const auto& g = flow_.generation;
    return g && g->policies && (!policy_ || policy_->generation() != g->number);
}

void finish_flow_counters(const browser_side& browser, const origin_side& origin, transaction& tx) {
    auto& flow = tx.flow();
    flow.timings.flow.end = flow_timings::now();
    if (browser.attached()) {
        const auto [read, written] = browser.conn().counters();
        flow.meta.cread = read;
        flow.meta.cwritten = written;
    }
    if (origin.connected()) {
        const auto [read, written] = origin.conn().counters();
        flow.meta.oread = read;
        flow.meta.owritten = written;
    }
}

}  // namespace network
