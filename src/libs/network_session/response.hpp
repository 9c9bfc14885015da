#pragma once
// The response side of a transaction: waiting for and parsing the origin's answer, reading its body,
// the response scan, the forwarders and the body pumps.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/noncopyable.hpp>
#include <boost/system/error_code.hpp>

#include "libs.core/protocol/chunks.hpp"
#include "libs/network_session/browser_side.hpp"
#include "libs/network_session/messages.hpp"
#include "libs/network_session/origin_side.hpp"
#include "libs/network_session/steps.hpp"
#include "libs/network_session/transaction.hpp"

namespace flt { class engines; }

namespace network {

// The body a response carries, given the request it answers. Throws for a Transfer-Encoding whose
// last coding is not chunked.
body_info body_present(const br::request& request, const br::response& response);

// Removes the complete chunks from the front of `accumulated` and returns them; the rest waits for
// more bytes.
std::vector<http::chunk> take_complete_chunks(std::string& accumulated);

// The application the response shows (empty when none is detected or no detector is loaded).
std::string run_response_app_detector(const std::shared_ptr<flt::engines>& engines, const flow_meta& meta,
                                      const std::shared_ptr<br::request>& request,
                                      const std::shared_ptr<br::response>& response);

// A limit on one read from the origin: when it runs out the origin connection is closed, so that the
// pending read completes with an error, and `expired` tells the completion why.
// The limit is the transaction's response limit: the states of one response arm it in turn.
class origin_deadline {
public:
    explicit origin_deadline(transaction& tx) : limit_(tx.response_limit) {}
    ~origin_deadline() { cancel(); }
    origin_deadline(const origin_deadline&) = delete;
    origin_deadline& operator=(const origin_deadline&) = delete;

    // Closes the connection `origin` holds now.
    void arm(const origin_side& origin, std::chrono::steady_clock::duration limit);
    // A limit on one write to the browser: when it runs out the browser connection is reset, so that
    // a reader that stopped reading is let go at once with the data it never took.
    void arm_write(browser_side& browser, std::chrono::steady_clock::duration limit);
    void cancel() { limit_.clear(arming_); }
    bool expired() const { return limit_.expired(arming_); }

private:
    // The owner holds the session, which outlives it.
    lazy_limit& limit_;
    std::uint64_t arming_ = 0;
};

// The two limits of a body pump, checked by one timer that is not re-armed on every step: a read
// from the origin that gets nothing for the body inactivity limit closes the origin connection (the
// read completes with an error, and `expired` tells why); a write to the browser that does not
// complete within the write limit resets the browser connection.
class pump_deadline {
public:
    // The timer may outlive the pump: it reaches the sides only while `hold`'s session lives.
    pump_deadline(const session_ptr& hold, const session_services& services, browser_side& browser,
                  origin_side& origin);
    ~pump_deadline();
    pump_deadline(const pump_deadline&) = delete;
    pump_deadline& operator=(const pump_deadline&) = delete;

    // A read from the origin starts now.
    void reading();
    // A write to the browser starts now.
    void writing();
    // The step ended: nothing is pending.
    void idle();
    bool expired() const;

    struct state;

private:
    std::shared_ptr<state> state_;
};

// The origin's answer is complete: the origin connection is kept for the next request unless the
// answer spent it, and the transaction ends (steps::end_response).
void end_response(const session_ptr& hold, origin_side& origin, transaction& tx);

class waiting_for_response : public std::enable_shared_from_this<waiting_for_response> {
public:
    waiting_for_response(session_ptr hold, const session_services& services, origin_side& origin, transaction& tx);
    void start();
    // Goes on reading the final answer after an interim (1xx) one; `received` holds the bytes that
    // followed the interim head; `answers` and `bytes` count the interim answers so far and their heads.
    void start_after_interim(std::string received, std::size_t answers, std::size_t bytes);
    void handle_read_from_origin(const boost::system::error_code& error, std::size_t bytes_transferred);

private:
    void read();
    void look_for_head();
    bool may_send_again() const;

    session_ptr hold_;
    const session_services& services_;
    origin_side& origin_;
    transaction& tx_;
    std::string received_;
    bool reused_ = false;
    bool interim_ = false;
    std::size_t interim_answers_ = 0;
    std::size_t interim_bytes_ = 0;
    origin_deadline deadline_;
};

// Runs within the call that made it (a temporary).
class parsing_response_headers {
public:
    // `interim_answers` and `interim_bytes`: the interim answers read before this head, and their size.
    parsing_response_headers(session_ptr hold, const session_services& services, origin_side& origin,
                             transaction& tx, std::size_t interim_answers = 0, std::size_t interim_bytes = 0);
    // `end`: where the head ends in `received` (http::end_of_head), found by the caller.
    void parse(std::string received, std::size_t end);

private:
    session_ptr hold_;
    const session_services& services_;
    origin_side& origin_;
    transaction& tx_;
    std::size_t interim_answers_;
    std::size_t interim_bytes_;
};

class reading_response_body : public std::enable_shared_from_this<reading_response_body> {
public:
    reading_response_body(session_ptr hold, const session_services& services, origin_side& origin, transaction& tx);
    void read_body(std::string rest);

    void handle_fixed_body(std::uint64_t expected_size);
    void handle_fixed_read_from_origin(const boost::system::error_code& error, std::size_t bytes_transferred,
                                       std::uint64_t expected_size);
    void handle_chunks();
    void handle_chunks_read_from_origin(const boost::system::error_code& error, std::size_t bytes_transferred);
    void handle_streamed();
    void handle_streamed_read_from_origin(const boost::system::error_code& error, std::size_t bytes_transferred);

private:
    template <typename Completion>
    void read(Completion completion);
    void read_failed(const boost::system::error_code& error);
    void move_to_body();
    // Whether the transaction may hold `bytes` of body and read on.
    bool holds(std::uint64_t bytes);
    // No room for `bytes` in the budget: `resume` runs again shortly, until the body's waits together
    // reach the body inactivity limit; then the browser gets the 503 page.
    template <typename Resume>
    void wait_for_room(std::uint64_t bytes, Resume resume);
    void read_more_chunks();
    void read_more_streamed();

    session_ptr hold_;
    const session_services& services_;
    origin_side& origin_;
    transaction& tx_;
    std::optional<std::chrono::steady_clock::time_point> waiting_since_;
    std::shared_ptr<boost::asio::steady_timer> room_timer_;
    std::string accumulated_;
    std::uint64_t limit_ = 0;
    std::shared_ptr<http::chunked_decoder> decoder_;
    origin_deadline deadline_;
};

// Runs within the call that made it (a temporary).
class response_processor {
public:
    response_processor(session_ptr hold, const session_services& services, browser_side& browser,
                       origin_side& origin, transaction& tx);
    void complete();
    // `decoder` holds the chunked framing read so far behind the decoded body.
    void partial_chunked(std::shared_ptr<http::chunked_decoder> decoder);
    void partial_fixed(std::uint64_t missing_size);
    void partial_streamed();

private:
    // Scans the response (steps out on a pool resume on the strand) and answers a block, or the 503
    // page when a body filter found no room; otherwise calls `pass`.
    void scan_then(std::int32_t complete, std::function<void()> pass);

    session_ptr hold_;
    const session_services& services_;
    browser_side& browser_;
    origin_side& origin_;
    transaction& tx_;
};

class response_forwarder : boost::noncopyable, public std::enable_shared_from_this<response_forwarder> {
public:
    response_forwarder(session_ptr hold, const session_services& services, browser_side& browser, transaction& tx);
    void forward_to_client();
    void handle_written_to_client(const boost::system::error_code& error);

protected:
    virtual std::string build_response() = 0;
    virtual void after_written() = 0;

    session_ptr hold_;
    const session_services& services_;
    browser_side& browser_;
    transaction& tx_;
    std::string contents_;
    origin_deadline deadline_;
};

class complete_response_forwarder final : public response_forwarder {
public:
    complete_response_forwarder(session_ptr hold, const session_services& services, browser_side& browser,
                                transaction& tx);

protected:
    std::string build_response() override;
    void after_written() override;
};

class partial_chuncked_response_forwarder final : public response_forwarder {
public:
    partial_chuncked_response_forwarder(session_ptr hold, const session_services& services, browser_side& browser,
                                        transaction& tx, std::shared_ptr<http::chunked_decoder> tail);

protected:
    std::string build_response() override;
    void after_written() override;

private:
    std::shared_ptr<http::chunked_decoder> tail_;
    bool plain_;  // the browser speaks HTTP/1.0: the body goes unchunked, close-delimited
};

class partial_fixed_response_forwarder final : public response_forwarder {
public:
    partial_fixed_response_forwarder(session_ptr hold, const session_services& services, browser_side& browser,
                                     transaction& tx, std::uint64_t missing_size);

protected:
    std::string build_response() override;
    void after_written() override;

private:
    std::uint64_t missing_size_;
};

class partial_streamed_response_forwarder final : public response_forwarder {
public:
    partial_streamed_response_forwarder(session_ptr hold, const session_services& services, browser_side& browser,
                                        transaction& tx);

protected:
    std::string build_response() override;
    void after_written() override;
};

// ---- body pumps: the rest of a response body, one read and one write at a time ----

// Large reads from the origin connection while a pump runs; given back when it ends.
class origin_pump_reads {
public:
    explicit origin_pump_reads(const std::shared_ptr<origin::conn>& origin);
    ~origin_pump_reads() { end(); }
    origin_pump_reads(const origin_pump_reads&) = delete;
    origin_pump_reads& operator=(const origin_pump_reads&) = delete;
    void end();

private:
    std::weak_ptr<origin::conn> origin_;
};

class pumping_chunked_body_response : public std::enable_shared_from_this<pumping_chunked_body_response> {
public:
    pumping_chunked_body_response(session_ptr hold, const session_services& services, browser_side& browser,
                                  origin_side& origin);
    // `plain`: the decoded bytes go to the browser as they are, and the body ends with the
    // connection (the head said "Connection: close").
    void start(std::shared_ptr<http::chunked_decoder> tail, bool plain = false);
    void handle_read_from_source(const boost::system::error_code& error, std::size_t bytes_transferred);
    void handle_next_written_to_target(const boost::system::error_code& error);
    void handle_last_written_to_target(const boost::system::error_code& error);

private:
    void read();
    void on_pumped();

    session_ptr hold_;
    const session_services& services_;
    browser_side& browser_;
    origin_side& origin_;
    std::shared_ptr<http::chunked_decoder> decoder_;
    std::string out_data_;  // room for the size line, then the chunk; kept, so a body allocates once
    bool plain_ = false;
    pump_deadline deadline_;
    origin_pump_reads reads_;
};

class pumping_fixed_body_response : public std::enable_shared_from_this<pumping_fixed_body_response> {
public:
    pumping_fixed_body_response(session_ptr hold, const session_services& services, browser_side& browser,
                                origin_side& origin);
    ~pumping_fixed_body_response();
    void start(std::uint64_t missing_size);
    void handle_read_from_source(const boost::system::error_code& error, std::size_t bytes_transferred,
                                 std::uint64_t missing_size);
    void handle_next_written_to_target(const boost::system::error_code& error, std::uint64_t remaining_size);
    void handle_last_written_to_target(const boost::system::error_code& error);

private:
    void read(std::uint64_t missing_size);
    void on_pumped();

    void give_back();

    session_ptr hold_;
    const session_services& services_;
    browser_side& browser_;
    origin_side& origin_;
    // The connection whose read buffer holds the bytes being written: held until they are given back.
    std::shared_ptr<network::origin::conn> lender_;
    pump_deadline deadline_;
    origin_pump_reads reads_;
};

class pumping_streamed_body_response : public std::enable_shared_from_this<pumping_streamed_body_response> {
public:
    pumping_streamed_body_response(session_ptr hold, const session_services& services, browser_side& browser,
                                   origin_side& origin);
    void start();
    void handle_read_from_source(const boost::system::error_code& error, std::size_t bytes_transferred);
    void handle_written_to_target(const boost::system::error_code& error);

private:
    void read();

    session_ptr hold_;
    const session_services& services_;
    browser_side& browser_;
    origin_side& origin_;
    std::string accumulated_;
    pump_deadline deadline_;
    origin_pump_reads reads_;
};

}  // namespace network
