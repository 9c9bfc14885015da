#include "libs/network_session/session.hpp"
#include "libs/network_session/steps.hpp"

#include "libs/network_session/forwarding.hpp"
#include "libs/network_session/pooled.hpp"

// The steps into the request states: each gives its state the parts it uses.
namespace network::steps {

void read_request_body(const session_ptr& s, std::string extra) {
    make_pooled<reading_request_body>(s, s->browser(), s->origin(), s->tx())->read_body(std::move(extra));
}

void forward_complete_request(const session_ptr& s) {
    make_pooled<complete_request_forwarder>(s, s->browser(), s->origin(), s->tx())->forward_to_origin();
}

void forward_partial_fixed_request(const session_ptr& s, std::uint64_t missing_size) {
    std::make_shared<partial_fixed_request_forwarder>(s, s->browser(), s->origin(), s->tx(), missing_size)
        ->forward_to_origin();
}

void pump_fixed_request_body(const session_ptr& s, std::uint64_t missing_size) {
    std::make_shared<pumping_fixed_body_request>(s, s->browser(), s->origin(), s->tx())->start(missing_size);
}

}  // namespace network::steps
