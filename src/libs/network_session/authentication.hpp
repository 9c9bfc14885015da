#pragma once
// The proxy authentication exchanges: Basic, address labels and Negotiate, and the policy switch
// that follows a successful one.
#include <memory>
#include <string>
#include <utility>

#include "libs/network_session/session.hpp"

namespace network {

// {scheme, payload} of the request's Proxy-Authorization header.
std::pair<std::string, std::string> parse_credentials(const br::request& request);

// Chooses the connection's policy again for the authenticated user.
void switch_policy(const std::shared_ptr<network::session>& session);

class authenticating_basic : public std::enable_shared_from_this<authenticating_basic> {
public:
    explicit authenticating_basic(std::shared_ptr<network::session> session);
    void authenticate(std::string extra);

private:
    std::shared_ptr<network::session> session_;
};

class authenticating_labels : public std::enable_shared_from_this<authenticating_labels> {
public:
    explicit authenticating_labels(std::shared_ptr<network::session> session);
    void authenticate(std::string extra);

private:
    std::shared_ptr<network::session> session_;
};

class authenticating_negotiate : public std::enable_shared_from_this<authenticating_negotiate> {
public:
    explicit authenticating_negotiate(std::shared_ptr<network::session> session);
    void authenticate(std::string extra);

private:
    std::shared_ptr<network::session> session_;
};

}  // namespace network
