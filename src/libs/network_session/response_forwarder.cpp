#include "include.core/records/proxy_error.hpp"
#include "include.core/utility/memory/spare_texts.hpp"
#include "libs.core/br/filter.hpp"
#include "libs.core/br/policy.hpp"
#include "libs.core/protocol/target.hpp"
#include "libs/network_client/conn.hpp"
#include "libs/network_session/debugger.hpp"
#include "libs/network_session/filter_steps.hpp"
#include "libs/network_session/message_builders.hpp"
#include "libs/network_session/response.hpp"
#include "libs/perf/counters.hpp"
#include "libs/network_session/pooled.hpp"

namespace network {

namespace {

const char* const blocked_message =
    "The origin server sent the proxy a response that must be blocked. The proxy discarded the response and replied "
    "to the browser with '403 Forbidden' HTTP response code. Connection between the browser and the proxy will now "
    "be terminated.";

// The head of an answer, for debug records, which never hold bodies.
std::string_view head_of(const std::string& contents) {
    const auto blank = contents.find("\r\n\r\n");
    return blank == std::string::npos ? std::string_view(contents) : std::string_view(contents.data(), blank + 4);
}

bool answer_without_body(const br::response& response) {
    return (response.code >= 100 && response.code <= 199) || response.code == 204 || response.code == 304;
}

}  // namespace

std::string run_response_app_detector(const std::shared_ptr<flt::engines>& engines, const flow_meta&,
                                      const std::shared_ptr<br::request>& request,
                                      const std::shared_ptr<br::response>& response) {
    // The engines bundle holds no application engine yet: nothing to ask.
    if (!engines || !request || !response) return {};
    return {};
}

// ---- the response processor ----

response_processor::response_processor(session_ptr hold, const session_services& services, browser_side& browser,
                                       origin_side& origin, transaction& tx)
    : hold_(std::move(hold)), services_(services), browser_(browser), origin_(origin), tx_(tx) {
    if (tx_.request().method == "CONNECT")
        throw OSTRANY_PROXY_ERROR("tunnel request for given response is not possible");
}

void response_processor::scan_then(std::int32_t complete, std::function<void()> pass) {
    auto& flow = tx_.flow();
    auto& timings = flow.timings;
    timings.scano.start = timings.scano.end = flow_timings::now();
    // The response scan is the transaction's last filter step: the body that follows is pumped
    // holding no generation. The run holds the engines it reads.
    const auto engines = tx_.engines();
    tx_.release_generation();
    {
        br::step_probe::timer held;
        auto& request = tx_.request();
        if (request.app.empty()) {
            auto app = run_response_app_detector(engines, flow.meta, flow.request, flow.response);
            if (!app.empty()) request.app = std::move(app);
        }
    }
    flow.response->body_cut = complete == 0;
    auto run = begin_filter_steps([&] {
        return tx_.policy().begin_response(engines, flow.meta, flow.request, flow.response, complete != 0,
                                           flow.durations);
    });
    // The parts belong to the session `hold` keeps.
    steps::run_filter_steps(hold_, run,
                            [hold = hold_, services = &services_, origin = &origin_, tx = &tx_, run, complete,
                             pass = std::move(pass)](std::exception_ptr error) {
                                auto& flow = tx->flow();
                                flow.timings.scano.end = flow_timings::now();
                                flow.durations = run->timings();
                                if (error) std::rethrow_exception(error);
                                const bool no_room = run->no_room();
                                const auto verdict = run->finish();
                                flow.response->verdict = verdict;
                                if (no_room) {
                                    // A body filter that could not run passes nothing unscanned: the
                                    // budget's answer.
                                    OSTRANY_SESSION_DEBUG(services, "no room to scan the response body; giving up");
                                    tx->body_lease.release();
                                    origin->drop();
                                    steps::fail_plain_request(hold, 503, "the proxy has no room to scan this response");
                                    return;
                                }
                                if (!verdict.is_blocked()) {
                                    pass();
                                    return;
                                }
                                if (complete) perf::origin::response_blocked();
                                OSTRANY_SESSION_DEBUG(services, "response blocked");
                                steps::fail_plain_request(hold, 403, blocked_message);
                                // The page is built; from here on the flow's record carries the verdict
                                // that blocked it, so that the access log shows the block and not the
                                // request's pass.
                                if (tx->flow().request) tx->flow().request->verdict = verdict;
                            });
}

void response_processor::complete() {
    perf::origin::response_complete();
    scan_then(1, [hold = hold_, services = &services_, browser = &browser_, tx = &tx_] {
        make_pooled<complete_response_forwarder>(hold, *services, *browser, *tx)->forward_to_client();
    });
}

void response_processor::partial_chunked(std::shared_ptr<http::chunked_decoder> decoder) {
    perf::origin::response_chunked_partial();
    scan_then(0, [hold = hold_, services = &services_, browser = &browser_, tx = &tx_,
                  decoder = std::move(decoder)]() mutable {
        std::make_shared<partial_chuncked_response_forwarder>(hold, *services, *browser, *tx, std::move(decoder))
            ->forward_to_client();
    });
}

void response_processor::partial_fixed(std::uint64_t missing_size) {
    perf::origin::response_fixed_partial();
    scan_then(0, [hold = hold_, services = &services_, browser = &browser_, tx = &tx_, missing_size] {
        std::make_shared<partial_fixed_response_forwarder>(hold, *services, *browser, *tx, missing_size)
            ->forward_to_client();
    });
}

void response_processor::partial_streamed() {
    perf::origin::response_streamed_partial();
    scan_then(0, [hold = hold_, services = &services_, browser = &browser_, tx = &tx_] {
        std::make_shared<partial_streamed_response_forwarder>(hold, *services, *browser, *tx)->forward_to_client();
    });
}

// ---- the forwarders ----

response_forwarder::response_forwarder(session_ptr hold, const session_services& services, browser_side& browser,
                                       transaction& tx)
    : hold_(std::move(hold)), services_(services), browser_(browser), tx_(tx), deadline_(tx) {
    OSTRANY_SESSION_DEBUG(services_, "constructed");
}

void response_forwarder::forward_to_client() {
    auto& flow = tx_.flow();
    auto& timings = flow.timings;
    timings.download.start = timings.download.end = flow_timings::now();
    timings.ttfbc.end = timings.download.start;
    auto& response = tx_.response();
    add_informational_headers(tx_, response.headers);
    add_negotiate_header(browser_, tx_, response.headers);
    contents_ = build_response();
    // The answer's text holds the body now: the buffered copy goes, so a page is not held twice. A body
    // nothing else holds is emptied where it is; one held elsewhere too is left to its holders.
    if (auto& body = response.body; body && !body->empty()) {
        if (body.use_count() == 1)
            std::string().swap(*body);
        else
            body = std::make_shared<std::string>();
    }
    OSTRANY_SESSION_DEBUG(services_, "client <<< " + mask_credentials(head_of(contents_)));
    browser_.send_without_delay();
    deadline_.arm_write(browser_, services_.limits.write_progress);
    browser_.conn().async_write(contents_, [self = shared_from_this()](const boost::system::error_code& ec,
                                                                        std::size_t) {
        self->handle_written_to_client(ec);
    });
}

void response_forwarder::handle_written_to_client(const boost::system::error_code& error) {
    deadline_.cancel();
    utility::spare_answer_texts::give_back(contents_);
    tx_.body_lease.release();
    if (error) {
        OSTRANY_SESSION_DEBUG(services_, "network error: " + error.message());
        steps::terminate(hold_, error);
        return;
    }
    after_written();
}

complete_response_forwarder::complete_response_forwarder(session_ptr hold, const session_services& services,
                                                         browser_side& browser, transaction& tx)
    : response_forwarder(std::move(hold), services, browser, tx) {}

std::string complete_response_forwarder::build_response() {
    const auto& response = tx_.flow().response;
    if (response->made_by_proxy) return build_from_complete_origin_response(response);
    // A HEAD answer keeps the length of the body it leaves out; 1xx, 204 and 304 answers carry no
    // body and keep the head the origin gave them.
    if (tx_.request().method == "HEAD" || answer_without_body(*response))
        return build_from_complete_origin_response_to_head(response);
    return build_from_complete_origin_response(response);
}

void complete_response_forwarder::after_written() {
    tx_.flow().timings.download.end = flow_timings::now();
    steps::end_response(hold_);
}

partial_chuncked_response_forwarder::partial_chuncked_response_forwarder(session_ptr hold,
                                                                         const session_services& services,
                                                                         browser_side& browser, transaction& tx,
                                                                         std::shared_ptr<http::chunked_decoder> tail)
    : response_forwarder(std::move(hold), services, browser, tx), tail_(std::move(tail)),
      plain_(tx.request().version == "HTTP/1.0") {}

std::string partial_chuncked_response_forwarder::build_response() {
    // An HTTP/1.0 browser cannot read chunks: it gets the decoded bytes, ended by the close.
    if (plain_) return build_from_partial_origin_response_with_streamed_body(tx_.flow().response);
    return build_from_partial_origin_response_with_chunked_body(tx_.flow().response);
}

void partial_chuncked_response_forwarder::after_written() {
    steps::pump_chunked_response_body(hold_, std::move(tail_), plain_);
}

partial_fixed_response_forwarder::partial_fixed_response_forwarder(session_ptr hold, const session_services& services,
                                                                   browser_side& browser, transaction& tx,
                                                                   std::uint64_t missing_size)
    : response_forwarder(std::move(hold), services, browser, tx), missing_size_(missing_size) {}

std::string partial_fixed_response_forwarder::build_response() {
    return build_from_partial_origin_response_with_fixed_body(tx_.flow().response);
}

void partial_fixed_response_forwarder::after_written() { steps::pump_fixed_response_body(hold_, missing_size_); }

partial_streamed_response_forwarder::partial_streamed_response_forwarder(session_ptr hold,
                                                                         const session_services& services,
                                                                         browser_side& browser, transaction& tx)
    : response_forwarder(std::move(hold), services, browser, tx) {}

std::string partial_streamed_response_forwarder::build_response() {
    return build_from_partial_origin_response_with_streamed_body(tx_.flow().response);
}

void partial_streamed_response_forwarder::after_written() { steps::pump_streamed_response_body(hold_); }

}  // namespace network
