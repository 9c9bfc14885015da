#include <algorithm>
#include <cstdint>
#include <string_view>

#include <sys/mman.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "include.core/records/proxy_error.hpp"
#include "libs.core/br/policy.hpp"
#include "libs.core/flt/body_format.hpp"
#include "libs/network_origin/connector.hpp"
#include "libs/network_session/response.hpp"

namespace network {

namespace {

constexpr std::uint64_t default_buffering_limit = 8192;
// How often a response waiting for room in the buffering budget looks again.
constexpr auto room_poll = std::chrono::milliseconds(20);
// Room past a buffered body of known length for the head its answer puts before it.
constexpr std::uint64_t head_room = 16 * 1024;

// The transfer codings end with chunked (a case-insensitive token list).
bool chunked_last(std::string_view codings) {
    const auto comma = codings.rfind(',');
    const auto last = http::detail::trim(comma == std::string_view::npos ? codings : codings.substr(comma + 1));
    return http::detail::iequals(last, "chunked");
}

// The larger of the two strings keeps its buffer and the other's is let go, so a body read whole
// into `bytes` is not held twice while it is scanned.
void append_to_body(br::response& response, std::string& bytes) {
    if (!response.body) response.body = std::make_shared<std::string>();
    auto& body = *response.body;
    if (body.size() < bytes.size()) {
        bytes.insert(0, body);
        body.swap(bytes);
    } else {
        body.append(bytes);
    }
    std::string().swap(bytes);
}

// A buffer this large is a fresh mapping of its own (see the allocator setting in app1.cpp): each of
// its pages would fault on first touch while the reads are copied in, at several microseconds each
// here. The room is filled whole by the body anyway, so its pages are mapped in one call (as huge
// pages where the range allows) instead; it holds no more memory than the filled body would.
constexpr std::size_t mapped_buffer_bytes = 1 << 20;

void map_room(std::string& buffer) {
    if (buffer.capacity() < mapped_buffer_bytes) return;
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(buffer.data());
    const auto first = (start + page - 1) & ~(page - 1);
    const auto end = (start + buffer.capacity()) & ~(page - 1);
    if (end <= first) return;
    auto* const at = reinterpret_cast<void*>(first);
    // Advice only: on a kernel without either the pages fault one by one as before.
    ::madvise(at, end - first, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
    ::madvise(at, end - first, MADV_POPULATE_WRITE);
#endif
}

}  // namespace

body_info body_present(const br::request& request, const br::response& response) {
    if (request.method == "HEAD") return {body_kind::no_body, 0};
    if (request.method == "CONNECT" && response.code >= 200 && response.code <= 299)
        return {body_kind::no_body, 0};
    if ((response.code >= 100 && response.code <= 199) || response.code == 204 || response.code == 304)
        return {body_kind::no_body, 0};
    // The head parser keeps only the chunked framing when both are given.
    if (const auto* codings = response.headers.find("Transfer-Encoding"); codings && !codings->empty()) {
        if (chunked_last(*codings)) return {body_kind::chuncked_body, 0};
        throw proxy_error("body_present - unknown Transfer-Encoding: " + *codings);
    }
    if (const auto* length = response.headers.find("Content-Length"); length && !length->empty()) {
        std::uint64_t size = 0;
        for (char c : *length) {
            if (c < '0' || c > '9') throw proxy_error("body_present - Content-Length is not a number");
            const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
            if (size > (UINT64_MAX - digit) / 10) throw proxy_error("body_present - Content-Length is too large");
            size = size * 10 + digit;
        }
        if (size == 0) return {body_kind::no_body, 0};
        return {body_kind::fixed_body, size};
    }
    // Neither length nor chunked framing: the body ends when the origin closes the connection.
    return {body_kind::streamed_body, 0};
}

std::vector<http::chunk> take_complete_chunks(std::string& accumulated) {
    std::vector<http::chunk> chunks;
    const auto taken = http::chunks_factory::unchunk(accumulated, chunks);
    http::verify_chunks(chunks);
    if (taken > 0) accumulated.erase(0, taken);
    return chunks;
}

reading_response_body::reading_response_body(session_ptr hold, const session_services& services, origin_side& origin,
                                             transaction& tx)
    : hold_(std::move(hold)), services_(services), origin_(origin), tx_(tx), deadline_(tx) {
    OSTRANY_SESSION_DEBUG(services_, "constructed");
}

void reading_response_body::read_body(std::string rest) {
    OSTRANY_SESSION_DEBUG(services_, "read_body");
    accumulated_ = std::move(rest);
    auto& response = tx_.response();
    const auto body = body_present(tx_.request(), response);
    if (body.kind == body_kind::no_body) {
        if (!accumulated_.empty()) {
            OSTRANY_SESSION_DEBUG(services_, "dropping " + std::to_string(accumulated_.size()) +
                                                 " bytes behind a response without body");
            origin_.spend();
            accumulated_.clear();
        }
        steps::process_complete_response(hold_);
        return;
    }
    tx_.body_lease.release();
    const auto& flow = tx_.flow();
    const auto wanted = tx_.policy().wanted_body_size(flow.request, flow.response);
    limit_ = std::min<std::uint64_t>(wanted ? wanted : default_buffering_limit, services_.limits.response_buffer_max);
    response.buffer_limit = limit_;
    switch (body.kind) {
    case body_kind::fixed_body:
        handle_fixed_body(body.size);
        return;
    case body_kind::chuncked_body:
        decoder_ = std::make_shared<http::chunked_decoder>();
        handle_chunks();
        return;
    case body_kind::streamed_body:
        // No later answer can be told from this body's end.
        origin_.spend();
        handle_streamed();
        return;
    default:
        throw OSTRANY_PROXY_ERROR("invalid body type");
    }
}

template <typename Completion>
void reading_response_body::read(Completion completion) {
    deadline_.arm(origin_, services_.limits.response_body_inactivity);
    origin_.conn().async_read(std::move(completion));
}

void reading_response_body::read_failed(const boost::system::error_code& error) {
    OSTRANY_SESSION_DEBUG(services_, "error when reading from origin: " + error.message() + "; accumulated " +
                                         std::to_string(accumulated_.size()) + " bytes");
    steps::terminate(hold_, error);
}

bool reading_response_body::holds(std::uint64_t bytes) {
    // Each held byte counts with the working memory its scan will take, so the scans of many large
    // pages at once stay within the budget too.
    return tx_.body_lease.hold(*tx_.buffer_budget, bytes * (1 + flt::htm::working_memory_factor));
}

template <typename Resume>
void reading_response_body::wait_for_room(std::uint64_t bytes, Resume resume) {
    // A body its filters have not seen as far as they asked is never passed on as scanned: the origin
    // is not read until other responses give room back.
    const auto now = std::chrono::steady_clock::now();
    if (!waiting_since_) {
        OSTRANY_SESSION_DEBUG(services_, "the response buffering budget is spent at " + std::to_string(bytes) +
                                             " bytes; waiting for room");
        waiting_since_ = now;
    }
    // The limit counts every wait of this body together.
    if (now - *waiting_since_ >= services_.limits.response_body_inactivity) {
        OSTRANY_SESSION_DEBUG(services_, "no room in the response buffering budget; giving up");
        tx_.body_lease.release();
        origin_.drop();
        steps::fail_plain_request(hold_, 503, "the proxy has no room to scan this response");
        return;
    }
    if (!room_timer_) room_timer_ = std::make_shared<boost::asio::steady_timer>(*services_.strand);
    room_timer_->expires_after(room_poll);
    room_timer_->async_wait([self = shared_from_this(), resume = std::move(resume)](const boost::system::error_code& ec) {
        if (ec) return;
        resume();
    });
}

void reading_response_body::move_to_body() { append_to_body(tx_.response(), accumulated_); }

void reading_response_body::handle_fixed_body(std::uint64_t expected_size) {
    OSTRANY_SESSION_DEBUG(services_, "expected_size is " + std::to_string(expected_size));
    const std::uint64_t n = accumulated_.size();
    if (n > expected_size) {
        OSTRANY_SESSION_DEBUG(services_, "dropping " + std::to_string(n - expected_size) + " bytes beyond the body");
        accumulated_.resize(expected_size);
        origin_.spend();
    }
    if (accumulated_.size() == expected_size) {
        move_to_body();
        steps::process_complete_response(hold_);
        return;
    }
    if (n < limit_) {
        // A body of known length takes its whole share before it is read, so that many bodies read
        // at once never each hold a part and all wait for the rest.
        const std::uint64_t share = std::min(expected_size, limit_);
        if (!holds(share)) {
            wait_for_room(share, [self = shared_from_this(), expected_size] { self->handle_fixed_body(expected_size); });
            return;
        }
        // Room for the whole share at once, and for the answer's head that goes before it when it is
        // sent: growing by doubling would copy a download of megabytes several times, each time into
        // fresh pages.
        if (accumulated_.capacity() < share + head_room) {
            accumulated_.reserve(share + head_room);
            map_room(accumulated_);
        }
        read([self = shared_from_this(), expected_size](const boost::system::error_code& ec, std::size_t n) {
            self->handle_fixed_read_from_origin(ec, n, expected_size);
        });
        return;
    }
    move_to_body();
    steps::process_partial_fixed_response(hold_, expected_size - n);
}

void reading_response_body::handle_fixed_read_from_origin(const boost::system::error_code& error,
                                                          std::size_t bytes_transferred, std::uint64_t expected_size) {
    deadline_.cancel();
    if (error) {
        read_failed(error);
        return;
    }
    origin_.conn().take_read(accumulated_, bytes_transferred);
    handle_fixed_body(expected_size);
}

void reading_response_body::handle_chunks() {
    std::string decoded;
    const auto consumed = decoder_->feed(accumulated_, decoded);
    if (decoder_->done() && consumed < accumulated_.size()) {
        OSTRANY_SESSION_DEBUG(services_, "dropping " + std::to_string(accumulated_.size() - consumed) +
                                             " bytes beyond the chunked body");
        origin_.spend();
    }
    accumulated_.clear();
    append_to_body(tx_.response(), decoded);
    if (decoder_->done()) {
        steps::process_complete_response(hold_);
        return;
    }
    read_more_chunks();
}

void reading_response_body::read_more_chunks() {
    const auto held = tx_.response().body->size();
    if (held < limit_) {
        if (!holds(held)) {
            wait_for_room(held, [self = shared_from_this()] { self->read_more_chunks(); });
            return;
        }
        read([self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
            self->handle_chunks_read_from_origin(ec, n);
        });
        return;
    }
    steps::process_partial_chunked_response(hold_, decoder_);
}

void reading_response_body::handle_chunks_read_from_origin(const boost::system::error_code& error,
                                                           std::size_t bytes_transferred) {
    deadline_.cancel();
    if (error) {
        read_failed(error);
        return;
    }
    origin_.conn().take_read(accumulated_, bytes_transferred);
    handle_chunks();
}

void reading_response_body::handle_streamed() {
    move_to_body();
    read([self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
        self->handle_streamed_read_from_origin(ec, n);
    });
}

void reading_response_body::handle_streamed_read_from_origin(const boost::system::error_code& error,
                                                             std::size_t bytes_transferred) {
    deadline_.cancel();
    if (error == boost::asio::error::eof && !deadline_.expired()) {
        move_to_body();
        steps::process_complete_response(hold_);
        return;
    }
    if (error) {
        // Only the origin's clean close ends this body; anything else would pass a cut body as whole.
        read_failed(error);
        return;
    }
    origin_.conn().take_read(accumulated_, bytes_transferred);
    move_to_body();
    read_more_streamed();
}

void reading_response_body::read_more_streamed() {
    const auto held = tx_.response().body->size();
    if (held < limit_) {
        if (!holds(held)) {
            wait_for_room(held, [self = shared_from_this()] { self->read_more_streamed(); });
            return;
        }
        read([self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
            self->handle_streamed_read_from_origin(ec, n);
        });
        return;
    }
    steps::process_partial_streamed_response(hold_);
}

}  // namespace network
