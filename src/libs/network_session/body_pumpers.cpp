#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string_view>

#include <boost/asio/error.hpp>

#include "include.core/records/proxy_error.hpp"
#include "libs/network_client/conn.hpp"
#include "libs/network_origin/connector.hpp"
#include "libs/network_session/response.hpp"

namespace network {

namespace {

void pump_failed(const session_ptr& hold, const session_services& services, const boost::system::error_code& error) {
    OSTRANY_SESSION_DEBUG(services, "network error: " + error.message());
    steps::terminate(hold, error);
}

// Writes to the browser under the write limit; the pump's deadline resets the browser connection
// when a write makes no progress.
template <typename Completion>
void write_to_client(browser_side& browser, pump_deadline& deadline, std::string_view data, Completion completion) {
    deadline.writing();
    browser.conn().async_write(data, std::move(completion));
}

}  // namespace

// ---- the pumps' deadline ----

struct pump_deadline::state {
    enum phase_kind { none, reading, writing };

    state(const session_ptr& hold, const session_services& services, browser_side& browser, origin_side& origin)
        : timer(*services.strand), alive(hold), services(services), browser(browser), origin(origin) {}

    using clock = std::chrono::steady_clock;
    boost::asio::steady_timer timer;
    clock::time_point expiry = clock::time_point::max();  // the armed wait's, max when none is armed
    phase_kind phase = none;
    clock::time_point started;
    clock::duration read_limit{};
    clock::duration write_limit{};
    // The sides are reached only while the session lives: the timer's last wait may outlive the pump.
    std::weak_ptr<network::session> alive;
    const session_services& services;
    browser_side& browser;
    origin_side& origin;
    bool expired = false;

    clock::duration limit() const { return phase == writing ? write_limit : read_limit; }

    void start(phase_kind kind, const std::shared_ptr<state>& self) {
        phase = kind;
        started = clock::now();
        expired = false;
        read_limit = services.limits.response_body_inactivity;
        write_limit = services.limits.write_progress;
        if (expiry == clock::time_point::max()) arm(started + limit(), self);
    }

    // No step can start with less time before it than the shorter limit, so a wait no longer than
    // that never misses a deadline.
    void arm(clock::time_point at, const std::shared_ptr<state>& self) {
        expiry = std::min(at, clock::now() + std::min(read_limit, write_limit));
        timer.expires_at(expiry);
        timer.async_wait([self](const boost::system::error_code& ec) {
            if (!ec) self->check(self);
        });
    }

    void check(const std::shared_ptr<state>& self) {
        expiry = clock::time_point::max();
        if (phase == none) return;  // the next step arms again
        const auto deadline = started + limit();
        if (clock::now() < deadline) {
            arm(deadline, self);
            return;
        }
        expired = true;
        const auto s = alive.lock();
        if (!s) return;
        if (phase == reading) {
            OSTRANY_SESSION_DEBUG(services, "time limit reached, closing the origin connection");
            if (origin.connected()) origin.conn().close();
        } else {
            OSTRANY_SESSION_DEBUG(services, "time limit reached, resetting the client connection");
            browser.reset_for_time_out();
        }
        phase = none;
    }
};

pump_deadline::pump_deadline(const session_ptr& hold, const session_services& services, browser_side& browser,
                             origin_side& origin)
    : state_(std::make_shared<state>(hold, services, browser, origin)) {}

pump_deadline::~pump_deadline() {
    state_->phase = state::none;
    state_->timer.cancel();
}

void pump_deadline::reading() { state_->start(state::reading, state_); }

void pump_deadline::writing() { state_->start(state::writing, state_); }

void pump_deadline::idle() { state_->phase = state::none; }

bool pump_deadline::expired() const { return state_->expired; }

origin_pump_reads::origin_pump_reads(const std::shared_ptr<origin::conn>& origin) : origin_(origin) {
    if (origin) origin->pump_reads(true);
}

void origin_pump_reads::end() {
    if (auto o = origin_.lock()) o->pump_reads(false);
    origin_.reset();
}

// ---- chunked: the origin's chunks, re-encoded as they arrive ----

namespace {
// A size line of one read's chunk: its hexadecimal size (a read is at most 64 KiB) and CR LF.
constexpr std::size_t size_line_room = 16;
}  // namespace

pumping_chunked_body_response::pumping_chunked_body_response(session_ptr hold, const session_services& services,
                                                             browser_side& browser, origin_side& origin)
    : hold_(std::move(hold)), services_(services), browser_(browser), origin_(origin),
      deadline_(hold_, services, browser, origin), reads_(origin.shared_conn()) {
    OSTRANY_SESSION_DEBUG(services_, "constructed");
}

void pumping_chunked_body_response::start(std::shared_ptr<http::chunked_decoder> tail, bool plain) {
    decoder_ = std::move(tail);
    plain_ = plain;
    read();
}

void pumping_chunked_body_response::read() {
    deadline_.reading();
    origin_.conn().async_read([self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
        self->handle_read_from_source(ec, n);
    });
}

void pumping_chunked_body_response::handle_read_from_source(const boost::system::error_code& error,
                                                            std::size_t bytes_transferred) {
    deadline_.idle();
    if (error) {
        pump_failed(hold_, services_, error);
        return;
    }
    // The chunk data is decoded straight from the read into its place in the chunk sent on, behind
    // room for the size line, which is written in front of it once the size is known: one copy.
    out_data_.reserve(size_line_room + bytes_transferred + 8);
    out_data_.assign(size_line_room, '\0');
    std::size_t unused = 0;
    origin_.conn().take_read_with(bytes_transferred, [&](std::string_view in) {
        unused = in.size() - decoder_->feed(in, out_data_);
    });
    if (decoder_->done() && unused > 0) {
        OSTRANY_SESSION_DEBUG(services_, "dropping " + std::to_string(unused) + " bytes beyond the chunked body");
        origin_.spend();
    }
    const std::size_t size = out_data_.size() - size_line_room;
    std::size_t from = size_line_room;
    if (size > 0 && !plain_) {
        char line[size_line_room + 1];
        const int n = std::snprintf(line, sizeof line, "%zx\r\n", size);
        from -= static_cast<std::size_t>(n);
        out_data_.replace(from, static_cast<std::size_t>(n), line, static_cast<std::size_t>(n));
        out_data_ += "\r\n";
    }
    if (decoder_->done() && !plain_) out_data_ += "0\r\n\r\n";
    const std::string_view out = std::string_view(out_data_).substr(from);
    if (decoder_->done()) {
        if (out.empty()) {
            on_pumped();
            return;
        }
        write_to_client(browser_, deadline_, out,
                        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                            self->handle_last_written_to_target(ec);
                        });
        return;
    }
    if (out.empty()) {
        read();
        return;
    }
    write_to_client(browser_, deadline_, out,
                    [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                        self->handle_next_written_to_target(ec);
                    });
}

void pumping_chunked_body_response::handle_next_written_to_target(const boost::system::error_code& error) {
    deadline_.idle();
    if (error) {
        pump_failed(hold_, services_, error);
        return;
    }
    out_data_.clear();
    read();
}

void pumping_chunked_body_response::handle_last_written_to_target(const boost::system::error_code& error) {
    deadline_.idle();
    if (error) {
        pump_failed(hold_, services_, error);
        return;
    }
    out_data_.clear();
    on_pumped();
}

void pumping_chunked_body_response::on_pumped() {
    reads_.end();
    if (plain_) {
        // The close ends the body the browser reads: sent data first, then the end, lingering.
        steps::finish_transaction(hold_);
        return;
    }
    steps::end_response(hold_);
}

// ---- fixed: a known number of bytes ----

pumping_fixed_body_response::pumping_fixed_body_response(session_ptr hold, const session_services& services,
                                                         browser_side& browser, origin_side& origin)
    : hold_(std::move(hold)), services_(services), browser_(browser), origin_(origin),
      deadline_(hold_, services, browser, origin), reads_(origin.shared_conn()) {
    OSTRANY_SESSION_DEBUG(services_, "constructed");
}

pumping_fixed_body_response::~pumping_fixed_body_response() { give_back(); }

void pumping_fixed_body_response::start(std::uint64_t missing_size) { read(missing_size); }

void pumping_fixed_body_response::read(std::uint64_t missing_size) {
    deadline_.reading();
    origin_.conn().async_read(
        [self = shared_from_this(), missing_size](const boost::system::error_code& ec, std::size_t n) {
            self->handle_read_from_source(ec, n, missing_size);
        });
}

void pumping_fixed_body_response::handle_read_from_source(const boost::system::error_code& error,
                                                          std::size_t bytes_transferred, std::uint64_t missing_size) {
    deadline_.idle();
    if (error) {
        pump_failed(hold_, services_, error);
        return;
    }
    // The bytes are written on from the origin connection's read buffer, where they were read, and
    // zeroed there once written: no copy.
    std::string_view got = origin_.conn().lend_read(bytes_transferred);
    lender_ = origin_.shared_conn();
    if (got.size() > missing_size) {
        OSTRANY_SESSION_DEBUG(services_,
                              "dropping " + std::to_string(got.size() - missing_size) + " bytes beyond the body");
        got = got.substr(0, static_cast<std::size_t>(missing_size));
        origin_.spend();
    }
    if (got.size() == missing_size) {
        write_to_client(browser_, deadline_, got,
                        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                            self->handle_last_written_to_target(ec);
                        });
        return;
    }
    const std::uint64_t remaining = missing_size - got.size();
    write_to_client(browser_, deadline_, got,
                    [self = shared_from_this(), remaining](const boost::system::error_code& ec, std::size_t) {
                        self->handle_next_written_to_target(ec, remaining);
                    });
}

void pumping_fixed_body_response::handle_next_written_to_target(const boost::system::error_code& error,
                                                                std::uint64_t remaining_size) {
    deadline_.idle();
    give_back();
    if (error) {
        pump_failed(hold_, services_, error);
        return;
    }
    read(remaining_size);
}

void pumping_fixed_body_response::handle_last_written_to_target(const boost::system::error_code& error) {
    deadline_.idle();
    give_back();
    if (error) {
        pump_failed(hold_, services_, error);
        return;
    }
    on_pumped();
}

void pumping_fixed_body_response::give_back() {
    if (auto lender = std::move(lender_)) lender->return_read();
}

void pumping_fixed_body_response::on_pumped() {
    reads_.end();
    steps::end_response(hold_);
}

// ---- streamed: until the origin closes ----

pumping_streamed_body_response::pumping_streamed_body_response(session_ptr hold, const session_services& services,
                                                               browser_side& browser, origin_side& origin)
    : hold_(std::move(hold)), services_(services), browser_(browser), origin_(origin),
      deadline_(hold_, services, browser, origin), reads_(origin.shared_conn()) {
    OSTRANY_SESSION_DEBUG(services_, "constructed");
}

void pumping_streamed_body_response::start() { read(); }

void pumping_streamed_body_response::read() {
    deadline_.reading();
    origin_.conn().async_read([self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
        self->handle_read_from_source(ec, n);
    });
}

void pumping_streamed_body_response::handle_read_from_source(const boost::system::error_code& error,
                                                             std::size_t bytes_transferred) {
    deadline_.idle();
    if (error == boost::asio::error::eof && !deadline_.expired()) {
        OSTRANY_SESSION_DEBUG(services_, "network eof");
        reads_.end();
        browser_.conn().shutdown_send();
        steps::finish_transaction(hold_);
        return;
    }
    if (error) {
        // Anything but the origin's clean close cuts the body short: the browser must not take it
        // for whole, so a plain connection ends with a reset rather than a close.
        browser_.reset();
        pump_failed(hold_, services_, error);
        return;
    }
    origin_.conn().take_read(accumulated_, bytes_transferred);
    if (accumulated_.empty()) throw OSTRANY_PROXY_ERROR("empty got_from_source");
    write_to_client(browser_, deadline_, accumulated_,
                    [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                        self->handle_written_to_target(ec);
                    });
}

void pumping_streamed_body_response::handle_written_to_target(const boost::system::error_code& error) {
    deadline_.idle();
    if (error) {
        pump_failed(hold_, services_, error);
        return;
    }
    accumulated_.clear();
    read();
}

}  // namespace network
