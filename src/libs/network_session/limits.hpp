#pragma once
// Time and size limits of a session. Every state that waits on the browser or the origin arms the
// session's one timer with one of these; the size caps bound what a session holds in memory.
#include <chrono>
#include <cstddef>

namespace network::session_limits {

using namespace std::chrono_literals;

inline constexpr auto client_handshake = 15s;        // TLS handshake with the browser
inline constexpr auto first_request_head = 60s;      // from accept to the first byte of a head
inline constexpr auto keep_alive_idle = 120s;        // between two requests of one connection
inline constexpr auto started_head = 30s;            // a head that has begun must complete within this
inline constexpr std::size_t request_head_max = 64 * 1024;  // larger heads get the 400 page
inline constexpr auto body_inactivity = 60s;         // request body reads and origin writes
inline constexpr auto dns = 10s;                     // 502 page
// A policy selection waiting on the directory: two controllers' connect, bind and search (5 s each).
// Past it the selection is made as when the directory fails.
inline constexpr auto policy_selection = 30s;
// A filter step's work (antivirus, safe browsing) that no services thread has started by then is that
// step's failure; the service call itself has its own time-out inside its client.
inline constexpr auto filter_step_start = 5s;
inline constexpr auto connect_batch = 10s;           // one batch of parallel connects
inline constexpr auto connect_total = 30s;           // all batches (504 page)
inline constexpr auto origin_handshake = 15s;
inline constexpr auto tunnel_browser_handshake = 30s;  // browser TLS inside a tunnel, and the peek
inline constexpr auto response_head = 180s;          // 504 page when nothing was sent yet
inline constexpr std::size_t response_head_max = 64 * 1024;  // 502 page
inline constexpr std::size_t interim_answers_max = 100;       // 1xx answers to one request, then the 502 page
inline constexpr std::size_t interim_bytes_max = 64 * 1024;   // their heads together, then the 502 page
inline constexpr auto response_body_inactivity = 180s;
inline constexpr auto write_progress = 120s;         // throttle delays do not count
inline constexpr auto tunnel_idle = 900s;            // opaque tunnel, both directions idle
inline constexpr auto tunnel_half_closed = 120s;     // after one direction ended
inline constexpr std::size_t debug_records_max = 10000;
inline constexpr std::size_t debug_bytes_max = 8 * 1024 * 1024;
inline constexpr std::size_t response_buffer_max = 32 * 1024 * 1024;
inline constexpr std::size_t response_buffer_budget = 256 * 1024 * 1024;  // all sessions' held bodies and their scans' working memory
inline constexpr auto close_notify = 5s;             // TLS shutdown towards the browser
inline constexpr auto linger = 2s;                   // draining after the last reply
inline constexpr std::size_t linger_bytes = 64 * 1024;

}  // namespace network::session_limits

namespace network {

// The limits one session applies: the constants above, copied into every session so that a test
// can shorten them for the session it drives.
struct session_limit_values {
    std::chrono::steady_clock::duration client_handshake = session_limits::client_handshake;
    std::chrono::steady_clock::duration first_request_head = session_limits::first_request_head;
    std::chrono::steady_clock::duration keep_alive_idle = session_limits::keep_alive_idle;
    std::chrono::steady_clock::duration started_head = session_limits::started_head;
    std::size_t request_head_max = session_limits::request_head_max;
    std::chrono::steady_clock::duration body_inactivity = session_limits::body_inactivity;
    std::chrono::steady_clock::duration dns = session_limits::dns;
    std::chrono::steady_clock::duration policy_selection = session_limits::policy_selection;
    std::chrono::steady_clock::duration filter_step_start = session_limits::filter_step_start;
    std::chrono::steady_clock::duration connect_batch = session_limits::connect_batch;
    std::chrono::steady_clock::duration connect_total = session_limits::connect_total;
    std::chrono::steady_clock::duration origin_handshake = session_limits::origin_handshake;
    std::chrono::steady_clock::duration tunnel_browser_handshake = session_limits::tunnel_browser_handshake;
    std::chrono::steady_clock::duration response_head = session_limits::response_head;
    std::size_t response_head_max = session_limits::response_head_max;
    std::size_t interim_answers_max = session_limits::interim_answers_max;
    std::size_t interim_bytes_max = session_limits::interim_bytes_max;
    std::chrono::steady_clock::duration response_body_inactivity = session_limits::response_body_inactivity;
    std::chrono::steady_clock::duration write_progress = session_limits::write_progress;
    std::chrono::steady_clock::duration tunnel_idle = session_limits::tunnel_idle;
    std::chrono::steady_clock::duration tunnel_half_closed = session_limits::tunnel_half_closed;
    std::size_t debug_records_max = session_limits::debug_records_max;
    std::size_t debug_bytes_max = session_limits::debug_bytes_max;
    std::size_t response_buffer_max = session_limits::response_buffer_max;
    std::chrono::steady_clock::duration close_notify = session_limits::close_notify;
    std::chrono::steady_clock::duration linger = session_limits::linger;
    std::size_t linger_bytes = session_limits::linger_bytes;
};

}  // namespace network
