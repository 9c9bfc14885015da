#include "include.core/utility/memory/spare_texts.hpp"
#include "libs.core/br/filter.hpp"
#include "libs.core/protocol/target.hpp"
#include "libs/network_client/conn.hpp"
#include "libs/network_session/filter_steps.hpp"
#include "libs/network_session/idle_origin.hpp"
#include "libs/network_session/message_builders.hpp"
#include "libs/network_session/processor.hpp"
#include "libs/network_session/response.hpp"
#include "libs/perf/counters.hpp"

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

response_processor::response_processor(std::shared_ptr<network::session> session) : session_(std::move(session)) {
    if (!session_->flow.response) throw OSTRANY_PROXY_ERROR("flow response is null");
    if (!session_->flow.request) throw OSTRANY_PROXY_ERROR("flow request is null");
    if (session_->flow.request->method == "CONNECT")
        throw OSTRANY_PROXY_ERROR("tunnel request for given response is not possible");
}

void response_processor::scan_then(std::int32_t complete, std::function<void()> pass) {
    auto& s = session_;
    auto& timings = s->flow.timings;
    timings.scano.start = timings.scano.end = flow_timings::now();
    // The response scan is the transaction's last filter step: the body that follows is pumped
    // holding no generation. The run holds the engines it reads.
    const auto engines = pinned_engines(*s);
    release_generation(*s);
    {
        br::step_probe::timer held;
        auto& request = *s->flow.request;
        if (request.app.empty()) {
            auto app = run_response_app_detector(engines, s->flow.meta, s->flow.request, s->flow.response);
            if (!app.empty()) request.app = std::move(app);
        }
    }
    s->flow.response->body_cut = complete == 0;
    if (!s->policy) {
        timings.scano.end = flow_timings::now();
        s->flow.response->verdict = {};
        pass();
        return;
    }
    auto run = begin_filter_steps([&] {
        return s->policy->begin_response(engines, s->flow.meta, s->flow.request, s->flow.response, complete != 0,
                                         s->flow.durations);
    });
    run_filter_steps(s, run, [s, run, complete, pass = std::move(pass)](std::exception_ptr error) {
        s->flow.timings.scano.end = flow_timings::now();
        s->flow.durations = run->timings();
        if (error) std::rethrow_exception(error);
        const bool no_room = run->no_room();
        const auto verdict = run->finish();
        s->flow.response->verdict = verdict;
        if (no_room) {
            // A body filter that could not run passes nothing unscanned: the budget's answer.
            OSTRANY_SESSION_DEBUG(s, "no room to scan the response body; giving up");
            s->body_lease.release();
            drop_origin(*s);
            fail_plain_request(s, 503, "the proxy has no room to scan this response");
            return;
        }
        if (!verdict.is_blocked()) {
            pass();
            return;
        }
        if (complete) perf::origin::response_blocked();
        OSTRANY_SESSION_DEBUG(s, "response blocked");
        fail_plain_request(s, 403, blocked_message);
        // The page is built; from here on the flow's record carries the verdict that blocked it, so that
        // the access log shows the block and not the request's pass.
        if (s->flow.request) s->flow.request->verdict = verdict;
    });
}

void response_processor::complete() {
    perf::origin::response_complete();
    scan_then(1, [s = session_] { std::make_shared<complete_response_forwarder>(s)->forward_to_client(); });
}

void response_processor::partial_chunked(std::shared_ptr<http::chunked_decoder> decoder) {
    perf::origin::response_chunked_partial();
    scan_then(0, [s = session_, decoder = std::move(decoder)]() mutable {
        std::make_shared<partial_chuncked_response_forwarder>(s, std::move(decoder))->forward_to_client();
    });
}

void response_processor::partial_fixed(std::uint64_t missing_size) {
    perf::origin::response_fixed_partial();
    scan_then(0, [s = session_, missing_size] {
        std::make_shared<partial_fixed_response_forwarder>(s, missing_size)->forward_to_client();
    });
}

void response_processor::partial_streamed() {
    perf::origin::response_streamed_partial();
    scan_then(0, [s = session_] { std::make_shared<partial_streamed_response_forwarder>(s)->forward_to_client(); });
}

// ---- the forwarders ----

response_forwarder::response_forwarder(std::shared_ptr<network::session> session)
    : session_(std::move(session)), deadline_(*session_) {
    if (!session_->flow.response) throw OSTRANY_PROXY_ERROR("flow response is null");
    if (!session_->flow.request) throw OSTRANY_PROXY_ERROR("flow request is null");
    OSTRANY_SESSION_DEBUG(session_, "constructed");
}

void response_forwarder::forward_to_client() {
    auto& s = session_;
    if (!contents_.empty()) throw OSTRANY_PROXY_ERROR("contents not empty");
    if (!s->client) throw OSTRANY_PROXY_ERROR("client is empty");
    auto& timings = s->flow.timings;
    timings.download.start = timings.download.end = flow_timings::now();
    timings.ttfbc.end = timings.download.start;
    add_informational_headers(*s, s->flow.response->headers);
    add_negotiate_header(*s, s->flow.response->headers);
    contents_ = build_response();
    // The answer's text holds the body now: the buffered copy goes, so a page is not held twice. A body
    // nothing else holds is emptied where it is; one held elsewhere too is left to its holders.
    if (auto& body = s->flow.response->body; body && !body->empty()) {
        if (body.use_count() == 1)
            std::string().swap(*body);
        else
            body = std::make_shared<std::string>();
    }
    OSTRANY_SESSION_DEBUG(s, "client <<< " + mask_credentials(head_of(contents_)));
    s->send_without_delay();
    deadline_.arm_write(s, s->limits.write_progress);
    s->client->async_write(contents_, [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
        self->handle_written_to_client(ec);
    });
}

void response_forwarder::handle_written_to_client(const boost::system::error_code& error) {
    deadline_.cancel();
    utility::spare_answer_texts::give_back(contents_);
    session_->body_lease.release();
    if (error) {
        OSTRANY_SESSION_DEBUG(session_, "network error: " + error.message());
        terminate_session(session_, error);
        return;
    }
    after_written();
}

complete_response_forwarder::complete_response_forwarder(std::shared_ptr<network::session> session)
    : response_forwarder(std::move(session)) {}

std::string complete_response_forwarder::build_response() {
    const auto& response = session_->flow.response;
    if (response->made_by_proxy) return build_from_complete_origin_response(response);
    // A HEAD answer keeps the length of the body it leaves out; 1xx, 204 and 304 answers carry no
    // body and keep the head the origin gave them.
    if (session_->flow.request->method == "HEAD" || answer_without_body(*response))
        return build_from_complete_origin_response_to_head(response);
    return build_from_complete_origin_response(response);
}

void complete_response_forwarder::after_written() {
    session_->flow.timings.download.end = flow_timings::now();
    end_response(session_);
}

partial_chuncked_response_forwarder::partial_chuncked_response_forwarder(std::shared_ptr<network::session> session,
                                                                         std::shared_ptr<http::chunked_decoder> tail)
    : response_forwarder(std::move(session)), tail_(std::move(tail)),
      plain_(session_->flow.request->version == "HTTP/1.0") {}

std::string partial_chuncked_response_forwarder::build_response() {
    // An HTTP/1.0 browser cannot read chunks: it gets the decoded bytes, ended by the close.
    if (plain_) return build_from_partial_origin_response_with_streamed_body(session_->flow.response);
    return build_from_partial_origin_response_with_chunked_body(session_->flow.response);
}

void partial_chuncked_response_forwarder::after_written() {
    std::make_shared<pumping_chunked_body_response>(session_)->start(std::move(tail_), plain_);
}

partial_fixed_response_forwarder::partial_fixed_response_forwarder(std::shared_ptr<network::session> session,
                                                                   std::uint64_t missing_size)
    : response_forwarder(std::move(session)), missing_size_(missing_size) {}

std::string partial_fixed_response_forwarder::build_response() {
    return build_from_partial_origin_response_with_fixed_body(session_->flow.response);
}

void partial_fixed_response_forwarder::after_written() {
    std::make_shared<pumping_fixed_body_response>(session_)->start(missing_size_);
}

partial_streamed_response_forwarder::partial_streamed_response_forwarder(std::shared_ptr<network::session> session)
    : response_forwarder(std::move(session)) {}

std::string partial_streamed_response_forwarder::build_response() {
    return build_from_partial_origin_response_with_streamed_body(session_->flow.response);
}

void partial_streamed_response_forwarder::after_written() {
    std::make_shared<pumping_streamed_body_response>(session_)->start();
}

}  // namespace network
