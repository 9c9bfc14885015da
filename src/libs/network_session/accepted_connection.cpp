#include <boost/asio/steady_timer.hpp>

#include "libs.core/br/filter.hpp"
#include "libs/network_client/conn.hpp"
#include "libs/network_server/limiter.hpp"
#include "libs/network_session/processor.hpp"
#include "libs/network_session/states.hpp"
#include "libs/perf/counters.hpp"

namespace network {

accepted_connection::accepted_connection(std::shared_ptr<network::session> session) : session_(std::move(session)) {
    if (!session_) throw OSTRANY_PROXY_ERROR("session is null");
    if (!session_->filter) throw OSTRANY_PROXY_ERROR("filter is null");
    if (session_->client) throw OSTRANY_PROXY_ERROR("client is not null");
    if (!session_->limiter) throw OSTRANY_PROXY_ERROR("limiter is null");
    if (!session_->throttler) throw OSTRANY_PROXY_ERROR("throttler is null");
    OSTRANY_SESSION_DEBUG(session_, "constructed");
}

void accepted_connection::process(accepted_peer peer) {
    auto& flow = session_->flow;
    flow.id = ++session_->flow_counter;
    flow.style = br::proxy_style;
    flow.meta.user_ip = peer.user_ip;
    flow.meta.proxy_ip = peer.proxy_ip;
    if (!peer.client_name.empty()) {
        flow.meta.user_name = peer.client_name;
        flow.meta.auth_package = "auth_certs";
    }
    OSTRANY_SESSION_DEBUG(session_,
                          "created initial proxy_style flow over just accepted connection from the client, flow id: " +
                              std::to_string(flow.id));
    session_->client_ip = peer.user_ip;
    if (peer.acceptee) session_->acceptee = peer.acceptee;
    if (peer.sacceptee) session_->sacceptee = peer.sacceptee;
    OSTRANY_SESSION_DEBUG(session_, "choosing policy for accepted client connection by ip address " + flow.meta.user_ip +
                                        " and username " + flow.meta.user_name + ", auth package " +
                                        flow.meta.auth_package);
    network::choose_policy(session_, session_->filter->current(),
                           [self = shared_from_this(), peer = std::move(peer)]() mutable {
                               self->policy_chosen(std::move(peer));
                           });
}

void accepted_connection::policy_chosen(accepted_peer peer) {
    if (!session_->policy) throw OSTRANY_PROXY_ERROR("unexpected - policy is null after choose_policy");
    const bool skip_limits = session_->policy->skip_limits();
    std::shared_ptr<client::conn> connection;
    if (skip_limits) {
        OSTRANY_SESSION_DEBUG(session_, "creating unlimited client connection wrapper object");
        if (peer.acceptee) {
            if (peer.sacceptee) throw OSTRANY_PROXY_ERROR("unexpected sacceptee is not null");
            connection = client::conn_factory::construct_plain(peer.acceptee, peer.remote);
        } else {
            connection = client::conn_factory::construct_secure(peer.sacceptee, peer.remote);
        }
    } else {
        OSTRANY_SESSION_DEBUG(session_, "creating throttled client connection wrapper object");
        connection = make_client_connection(peer);
    }
    session_->client = connection;
    OSTRANY_SESSION_DEBUG(session_, "created client connection wrapper with id:" + connection->address());

    std::make_shared<check_client_connection_limits>(session_)->start(skip_limits);
}

std::shared_ptr<client::conn> accepted_connection::make_client_connection(const accepted_peer& peer) {
    if (!session_->throttler) throw OSTRANY_PROXY_ERROR("throttler is null");
    auto timer = std::make_shared<boost::asio::steady_timer>(*session_->strand);
    if (peer.acceptee) {
        if (peer.sacceptee) throw OSTRANY_PROXY_ERROR("unexpected sacceptee is not null");
        return client::conn_factory::construct_throttled_plain(peer.acceptee, session_->throttler, std::move(timer),
                                                               peer.remote);
    }
    return client::conn_factory::construct_throttled_secure(peer.sacceptee, session_->throttler, std::move(timer),
                                                            peer.remote);
}

check_client_connection_limits::check_client_connection_limits(std::shared_ptr<network::session> session)
    : session_(std::move(session)) {
    if (!session_) throw OSTRANY_PROXY_ERROR("session is null");
    if (!session_->limiter) throw OSTRANY_PROXY_ERROR("limiter is null");
    if (!session_->client) throw OSTRANY_PROXY_ERROR("client is null");
    if (!session_->policy) throw OSTRANY_PROXY_ERROR("policy is null");
    OSTRANY_SESSION_DEBUG(session_, "constructed");
}

void check_client_connection_limits::start(bool skip_limits) {
    if (skip_limits) {
        OSTRANY_SESSION_DEBUG(session_, "client connection should not be checked for connection limits");
    } else {
        OSTRANY_SESSION_DEBUG(session_, "policy indicates client connection limits need to be checked");
        const auto answer = session_->limiter->acquire(session_->client_ip);
        if (!answer.allowed) {
            const auto& ip = session_->client_ip;
            const std::string message =
                "The client " + ip + " has " + std::to_string(answer.client_connections) +
                " open incoming connections to this proxy. The total number of connections to this proxy from all "
                "proxy clients is currently " +
                std::to_string(answer.total_connections) +
                ". Network limiter module instructs the proxy to close this accepted client connection immediately. "
                "It is recommended to investigate why so many total incoming connections are currently open to the "
                "proxy and/or generated by the client with IP address " +
                ip + ". The reason for not accepting the incoming connection is indicated as '" + answer.reason + "'.";
            OSTRANY_SESSION_DEBUG(session_, message);
            perf::sessions::dropped_client_limits();
            fail_plain_request(session_, 503, message);
            return;
        }
        session_->admitted = true;
    }
    OSTRANY_SESSION_DEBUG(session_, "starting read of client request");
    std::make_shared<waiting_for_proxy_request>(session_)->start();
}

}  // namespace network
