#pragma once
// The node: pulls the master's configuration and uploads its logs, each on its own period, one
// cycle at a time on the client's one thread.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "services/ostrany/cluster/client/config.hpp"
#include "services/ostrany/cluster/client/logs_sync.hpp"

namespace cluster::client {

// A periodic timer that keeps at most one firing pending: periods that pass while a cycle runs are
// not made up. Its first firing comes one period after it starts.
class ticker {
public:
    using clock = std::chrono::steady_clock;
    ticker(clock::time_point start, clock::duration period) : period_(period), next_(start + period) {}
    clock::time_point next() const { return next_; }
    bool ready(clock::time_point now) const { return now >= next_; }
    // Takes the pending firing; the next one is the first period boundary after now.
    void take(clock::time_point now) {
        const auto behind = (now - next_) / period_;
        next_ += period_ * (behind + 1);
    }

private:
    clock::duration period_;
    clock::time_point next_;
};

class Client {
public:
    explicit Client(Config c);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Ends the thread; a cycle under way is finished first.
    void Stop();

private:
    void Run();

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::unique_ptr<ticker> conf_ticker_, log_ticker_;
    Config config_;
    DigestCache digests_;  // the thread's own
    std::thread thread_;
};

// Does not fail. Intervals below 5 seconds are raised to 5 after a warning.
std::unique_ptr<Client> NewClient(const Config& c);

}  // namespace cluster::client
