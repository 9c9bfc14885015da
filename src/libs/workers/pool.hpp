#pragma once
// A bounded pool of worker threads for work that must not run on an I/O thread: system calls that may
// block (name look-ups, directory queries) and long computations (signatures, key derivations).
// The queue is bounded too: a full queue refuses the one piece of work at once, it never makes the
// submitting thread wait. Results go back to the submitter's strand through `workers::submit`
// (submit.hpp); this header keeps the pool itself free of the I/O library.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace workers {

struct settings {
    std::size_t threads = 4;   // at least 1
    std::size_t queue = 4096;  // pieces of work waiting for a thread, at most (at least 1)
    std::string name = "ostrany-work";  // the threads' name as ps and top show it (15 bytes at most)
    // Raises the threads' nice value by this much, so that a burst of computation on every worker
    // leaves the I/O threads their share of the processor. 0 for threads that mostly wait.
    int nice = 0;
    // On stop, wait for the work that is running. False for threads that may sit in a system call
    // nobody can interrupt (a look-up asking a dead name server): they end on their own afterwards.
    bool join_on_stop = true;
};

// What a benchmark or a log line reports. Wait is the time from submit to the start on a thread.
struct statistics {
    std::size_t threads = 0;
    std::size_t queued = 0;       // waiting now
    std::size_t running = 0;      // on a thread now
    std::size_t peak_queued = 0;  // most ever waiting at once
    std::uint64_t submitted = 0;  // accepted into the queue
    std::uint64_t refused = 0;    // refused: queue full or pool stopped
    std::uint64_t started = 0;
    std::uint64_t wait_us_total = 0;  // summed over the started work
    std::uint64_t wait_us_max = 0;
};

// The error a refused piece of work is finished with.
class queue_full : public std::runtime_error {
public:
    queue_full() : std::runtime_error("the worker queue is full") {}
};

class pool {
public:
    explicit pool(const settings& s);
    // Stops the pool (see stop).
    ~pool();
    pool(const pool&) = delete;
    pool& operator=(const pool&) = delete;

    // Queues `work` for a thread of the pool. False when the queue is full or the pool has stopped:
    // the work is then dropped without running. Never blocks beyond a short lock.
    bool try_submit(std::function<void()> work);

    // Ends the pool for good: queued work is dropped (destroyed unrun), `deliver` runs nothing any
    // more, and the threads end; with join_on_stop they are joined, otherwise left to end by
    // themselves. Its owner calls it before the I/O context results are delivered to goes.
    void stop();

    // Runs `post` (a post to an executor) unless the pool has stopped; stop() waits for a running one.
    // So once stop() has returned, nothing of this pool touches an executor again.
    template <typename Post>
    bool deliver(Post&& post) {
        std::lock_guard hold(gate_);
        if (closed_) return false;
        post();
        return true;
    }

    statistics stats() const;

    // One line for the daemon log: threads, work started and refused, peak queue, mean and longest wait.
    std::string summary() const;

    struct state;

private:
    std::shared_ptr<state> state_;
    std::mutex threads_mutex_;
    std::vector<std::thread> threads_;
    std::mutex gate_;
    bool closed_ = false;
};

std::shared_ptr<pool> make_pool(const settings& s);

// The text of the error a piece of work handed back: its what(), or "<not specified>".
std::string error_text(std::exception_ptr error);

}  // namespace workers
