#include "libs/network_session/filter_steps.hpp"
#include "libs/network_session/idle_origin.hpp"
#include "libs/network_session/processor.hpp"
#include "libs/network_session/road.hpp"
#include "libs/network_session/session.hpp"
#include "libs/network_session/steps.hpp"
#include "libs/network_session/pooled.hpp"

// The steps into the road states: each gives its state the parts it uses.
namespace network::steps {

void choose_policy(const session_ptr& s, std::shared_ptr<const br::generation> g, std::function<void()> next,
                   policy_choice why) {
    network::choose_policy(s, s->services(), s->tx(), std::move(g), std::move(next), why);
}

void run_filter_steps(const session_ptr& s, std::shared_ptr<br::policy_run> run,
                      std::function<void(std::exception_ptr)> done) {
    network::run_filter_steps(s, s->services(), std::move(run), std::move(done));
}

void scan_proxy_request_head(const session_ptr& s, std::string extra) {
    make_pooled<scanning_proxy_request_headers>(s, s->services(), s->tx())->scan_headers(std::move(extra));
}

void scan_origin_request_head(const session_ptr& s, std::string extra) {
    make_pooled<scanning_origin_request_headers>(s, s->services(), s->origin(), s->tx())
        ->scan_headers(std::move(extra));
}

void connect_origin(const session_ptr& s, network::target target, connection_action action, std::string extra) {
    std::make_shared<origin_connector>(s, s->services(), s->origin(), s->tx())
        ->connect(std::move(target), action, std::move(extra));
}

void reconnect_origin(const session_ptr& s, std::function<void()> then) {
    std::make_shared<origin_connector>(s, s->services(), s->origin(), s->tx())->reconnect(std::move(then));
}

void watch_idle_origin(const session_ptr& s) { network::watch_idle_origin(s, s->origin()); }

void end_idle_watch(const session_ptr& s, std::function<void(bool)> then) {
    network::end_idle_watch(s->origin(), std::move(then));
}

}  // namespace network::steps
