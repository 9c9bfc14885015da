#pragma once
// What one evaluation of the advanced rules is given besides the request and response, and what it
// answers.
#include <cstdint>
#include <set>
#include <string>

namespace adv {

struct context {
    std::string client;                  // the client's address as the transaction records it
    std::set<std::string> destinations;  // the phase's destination addresses; empty texts never match
    // Inside an intercepted tunnel the port of its CONNECT target, which the `port` acl tests there;
    // empty outside tunnels.
    std::string connect_port;
    // The URL acls read the request's URL as servers that decode before routing read it
    // (http::matching_url), for the second evaluation that a request with such a form gets.
    bool decoded_url = false;
};

enum class action : std::int32_t { allow = 0, deny = 1, none = 2 };

struct decision {
    adv::action action = adv::action::none;
    std::string rule;  // the deciding rule's text; empty when no rule decided
};

}  // namespace adv
