#pragma once
// The opaque tunnel of a CONNECT that is not intercepted: the 200 answer, then bytes both ways.
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "libs/network_session/browser_side.hpp"
#include "libs/network_session/origin_side.hpp"
#include "libs/network_session/session_services.hpp"
#include "libs/network_session/steps.hpp"
#include "libs/network_session/transaction.hpp"

namespace network::client { class conn; }
namespace network::origin { class conn; }

namespace network {

// Answers the CONNECT with the 200 head, then hands the connections to the pump.
class opaque_tunnel_starting : public std::enable_shared_from_this<opaque_tunnel_starting> {
public:
    opaque_tunnel_starting(session_ptr hold, const session_services& services, browser_side& browser,
                           origin_side& origin, transaction& tx);
    // `extra`: what the browser sent behind the CONNECT head in the read that completed it.
    void start(std::string extra);
    void handle_connect_ok_sent(const boost::system::error_code& error);

private:
    session_ptr hold_;
    const session_services& services_;
    browser_side& browser_;
    origin_side& origin_;
    transaction& tx_;
    std::string connect_reply_;
};

// Passes bytes unchanged in both directions, one read and one write at a time per direction,
// until both directions have stopped; the destructor then records the transaction and closes.
// Each piece is written on from the buffer it was read into, and given back once written.
// Between two plain sockets with no throttle, the tunnel moves the bytes with non-blocking calls of
// its own: a piece goes on in the call that read it, and while reads fill the buffer the next one is
// taken at once, so a steady stream costs one receive and one send per piece and nothing waits on
// the reactor until a socket runs dry or full.
class opaque_tunnel_pumping : public std::enable_shared_from_this<opaque_tunnel_pumping> {
public:
    opaque_tunnel_pumping(session_ptr hold, const session_services& services, browser_side& browser,
                          origin_side& origin, transaction& tx);
    virtual ~opaque_tunnel_pumping();
    opaque_tunnel_pumping(const opaque_tunnel_pumping&) = delete;
    opaque_tunnel_pumping& operator=(const opaque_tunnel_pumping&) = delete;

    void pump(const std::string& text);

    void handle_read_from_client(const boost::system::error_code& error, std::size_t n);
    void handle_write_to_origin(const boost::system::error_code& error);
    void handle_read_from_origin(const boost::system::error_code& error, std::size_t n);
    void handle_write_to_client(const boost::system::error_code& error);

private:
    using clock = std::chrono::steady_clock;

    void read_from_client();
    void read_from_origin();
    // A direction stopped on an error, or a limit ran out: both connections close at once, so the
    // operations still pending end and the tunnel finishes.
    void close_both(const char* why);
    // The browser speaks TLS to the proxy and cannot half-close: the origin's end ends the tunnel,
    // and the lingering close sends close_notify.
    void end_secure_browser();
    void progress() { last_progress_ = clock::now(); }
    // The timer runs out no later than the earliest limit that can apply; each expiry compares the
    // limits with what happened since and closes, or waits again.
    void arm(clock::time_point at);
    void handle_timer(const boost::system::error_code& error);
    clock::duration idle_limit() const;

    // Gives the bytes lent for the write towards the origin (up) or the browser back to their reader.
    void give_back(bool up);

    // How a read of the browser (up) or of the origin ended without bytes: the end, or a failure.
    void client_read_ended(const boost::system::error_code& error);
    void origin_read_ended(const boost::system::error_code& error);

    // ---- the direct moves ----
    // One direction: from the browser's socket to the origin's (up), or back.
    struct direct_way {
        boost::asio::ip::tcp::socket* from = nullptr;
        boost::asio::ip::tcp::socket* to = nullptr;
        std::unique_ptr<char[]> buffer;
        std::size_t dirty = 0;  // how far reads wrote into the buffer: zeroed once, at the end
        bool full = false;      // the last read filled the buffer: the socket likely holds more
    };
    bool& finished(bool up) { return up ? client_finished_ : origin_finished_; }
    // Reads and sends on in one go; `got`: bytes a read that waited left in the buffer.
    void direct_move(bool up, std::size_t got);
    void direct_wait_read(bool up);
    void handle_direct_read(bool up, const boost::system::error_code& error, std::size_t n);
    // The read's bytes are counted; false when it ended the direction instead.
    bool direct_read_done(bool up, const boost::system::error_code& error, std::size_t n);
    // True when the socket took all n bytes at once; else the rest is written by the reactor.
    bool direct_send(bool up, std::size_t n);
    void handle_direct_written(bool up, const boost::system::error_code& error);

    std::mutex mutex_;
    session_ptr hold_;
    const session_services& services_;
    browser_side& browser_;
    origin_side& origin_;
    transaction& tx_;
    std::string connect_reply_;
    // The connection whose last read is being written on: the browser's towards the origin, the
    // origin's towards the browser.
    std::shared_ptr<client::conn> client_lender_;
    std::shared_ptr<origin::conn> origin_lender_;
    bool client_finished_ = false;
    bool origin_finished_ = false;
    bool origin_answered_ = false;

    boost::asio::steady_timer timer_;
    clock::time_point timer_expiry_ = clock::time_point::max();
    clock::time_point last_progress_;
    clock::time_point client_write_started_ = clock::time_point::max();  // write to the browser pending
    clock::time_point origin_write_started_ = clock::time_point::max();  // write to the origin pending
    bool closing_ = false;         // close_both ran
    bool ending_secure_ = false;   // end_secure_browser ran
    direct_way ways_[2];           // [1]: up
};

}  // namespace network
