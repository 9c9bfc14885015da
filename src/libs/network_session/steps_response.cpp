#include "libs/network_session/response.hpp"
#include "libs/network_session/session.hpp"
#include "libs/network_session/steps.hpp"
#include "libs/network_session/pooled.hpp"

// The steps into the response states: each gives its state the parts it uses.
namespace network::steps {

void wait_for_response(const session_ptr& s) {
    make_pooled<waiting_for_response>(s, s->services(), s->origin(), s->tx())->start();
}

void read_response_body(const session_ptr& s, std::string rest) {
    make_pooled<reading_response_body>(s, s->services(), s->origin(), s->tx())->read_body(std::move(rest));
}

void process_complete_response(const session_ptr& s) {
    response_processor(s, s->services(), s->browser(), s->origin(), s->tx()).complete();
}

void process_partial_chunked_response(const session_ptr& s, std::shared_ptr<http::chunked_decoder> decoder) {
    response_processor(s, s->services(), s->browser(), s->origin(), s->tx()).partial_chunked(std::move(decoder));
}

void process_partial_fixed_response(const session_ptr& s, std::uint64_t missing_size) {
    response_processor(s, s->services(), s->browser(), s->origin(), s->tx()).partial_fixed(missing_size);
}

void process_partial_streamed_response(const session_ptr& s) {
    response_processor(s, s->services(), s->browser(), s->origin(), s->tx()).partial_streamed();
}

void pump_chunked_response_body(const session_ptr& s, std::shared_ptr<http::chunked_decoder> tail, bool plain) {
    std::make_shared<pumping_chunked_body_response>(s, s->services(), s->browser(), s->origin())
        ->start(std::move(tail), plain);
}

void pump_fixed_response_body(const session_ptr& s, std::uint64_t missing_size) {
    std::make_shared<pumping_fixed_body_response>(s, s->services(), s->browser(), s->origin())->start(missing_size);
}

void pump_streamed_response_body(const session_ptr& s) {
    std::make_shared<pumping_streamed_body_response>(s, s->services(), s->browser(), s->origin())->start();
}

void end_response(const session_ptr& s) { network::end_response(s, s->origin(), s->tx()); }

}  // namespace network::steps
