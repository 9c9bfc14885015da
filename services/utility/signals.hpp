#pragma once
// Terminate, interrupt and hang-up turned into two flags that a program's main loop polls.
#include <atomic>
#include <memory>
#include <thread>

namespace utility {

// Blocks terminate, interrupt and hang-up in the calling thread (and so in every thread it starts
// later) and ignores SIGPIPE. The first line of main calls it, so no signal arrives before the
// watcher takes it.
void block_signals();

class Signals {
public:
    std::atomic<bool> NeedExit{false};
    std::atomic<bool> NeedReload{false};

    Signals() = default;
    Signals(const Signals&) = delete;
    Signals& operator=(const Signals&) = delete;
    ~Signals();

    // Starts the watcher's thread. It ends at the first terminate or interrupt; the signals stay
    // blocked, so later ones neither end the process nor set a flag.
    void subscribe();

private:
    void watch();
    std::atomic<bool> closing_{false};
    std::thread thread_;
};

// A record that is already watching.
std::unique_ptr<Signals> NewSignals();

}  // namespace utility
