#pragma once
// The serving side of local RPC: one interface on a Unix-domain stream socket in an endpoint folder
// that only the service accounts can enter. Calls on one connection follow one another; connections
// are served in parallel by a bounded pool of call threads.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/limits.hpp"
#include "platform/rpc/codec.hpp"

namespace platform::rpc {

// Runs one call of the interface: the [in] arguments in `body`, the [out] ones into `reply`. Answers
// the call's status: ok, unknown_operation or bad_arguments.
using dispatcher = std::function<std::uint32_t(std::uint32_t opnum, std::string_view body, std::string& reply)>;

// The process on the other end of a connection, as the kernel gave it when it connected.
struct caller {
    unsigned uid = 0;
    unsigned gid = 0;
    int pid = 0;
};

// The caller of the call that the dispatcher runs on this thread; nullptr outside a served call.
const caller* current_caller();

struct server_limits {
    std::size_t min_threads = 4;    // call threads kept ready
    std::size_t max_calls = 256;    // connections served at once; more wait to be accepted
    // Open connections at most. One more arriving closes the connection that has held its place
    // longest without a whole frame (waiting for its next call, or still sending one); while every
    // connection is in a call, it waits to be accepted.
    std::size_t max_connections = 256;
    // A connection without a call for this long is closed.
    int idle_timeout_ms = 60000;
    std::size_t max_body = max_frame - request_head_size;
    // Request bodies held in memory at once, over all connections; a call waits for room before it
    // allocates. Never below one body of max_body.
    std::size_t max_bytes_in_flight = 1024u * 1024 * 1024;
    // The rest of a frame, once its first byte is in, must arrive within this time (not counting a
    // wait for room of the in-flight cap): well inside the time-outs of the callers.
    int frame_timeout_ms = 5000;
};

class server {
public:
    server(interface_id id, dispatcher dispatch, server_limits limits = {});
    ~server();  // stops, waiting for the calls in progress
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    // Makes the endpoint folder when it is missing (0750; its parents 0755), removes a stale socket of
    // the interface there and binds a new one (0660). Answers 0 or the errno of the failed step; a
    // socket path too long for a socket address is ENAMETOOLONG, one that a live server holds is
    // EADDRINUSE.
    int bind(const std::string& folder);
    // Raises the process's descriptor limit to its hard limit and starts accepting calls. Answers 0 or
    // the errno.
    int listen();
    // Stops accepting, closes idle connections and waits for the calls in progress to finish.
    void stop();

    const std::string& path() const { return path_; }

private:
    struct worker;
    // An accepted connection; under mutex_ but for fd, which its serving thread alone uses.
    struct connection {
        int fd = -1;
        // Between calls, not yet taken by a thread, or its frame still coming; since the place was
        // taken or the last reply went.
        bool unfinished = true;
        std::chrono::steady_clock::time_point since;
        bool cut = false;  // closed to make room
    };
    void accept_loop();
    // Under the lock: whether one more connection may open, after closing the one that has held its
    // place longest without a whole frame when the server is full.
    bool make_room();
    void work(worker* self);
    void serve(connection& c);
    void forget(connection* c);
    bool allowed(int fd) const;
    // A body buffer: room of the in-flight cap and memory for `bytes`, from the spare buffers when one
    // fits. Empty when the server stops first (or memory runs out).
    struct buffer {
        std::unique_ptr<char[]> data;
        std::size_t capacity = 0;
    };
    buffer take_room(std::size_t bytes);
    void give_room(buffer b, std::size_t bytes);

    const interface_id id_;
    const dispatcher dispatch_;
    const server_limits limits_;
    std::string folder_;
    std::string path_;
    int listen_fd_ = -1;
    unsigned long bound_inode_ = 0;  // of the socket file, so a stop removes only its own
    int stop_fd_ = -1;  // an eventfd: readable once stopping, so every wait for input wakes
    platform::descriptor_reserve reserve_;
    std::thread acceptor_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::list<worker> workers_;
    std::list<connection> connections_;
    std::vector<connection*> waiting_;  // accepted connections no thread has taken yet
    std::condition_variable room_;      // a connection closed or went idle
    std::size_t idle_ = 0;       // threads waiting for a connection
    std::size_t in_flight_ = 0;  // body bytes being received or served now
    std::vector<buffer> spare_;  // body buffers kept for later calls
    bool stopping_ = false;
};

}  // namespace platform::rpc
