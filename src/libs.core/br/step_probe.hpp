#pragma once
// A debug aid: how long each filter step and detection step held the I/O thread it ran on. Off unless
// the environment variable OSTRANY_STEP_PROBE names a file when the daemon starts; then every timed
// step adds to one log-scale histogram (relaxed atomic counters, no lock), and at stop the daemon
// writes {"steps": N, "p99_9_us": X, "max_us": Y, "over_1ms": K} to that file. The benchmarks read it.
#include <chrono>
#include <cstdint>
#include <string>

namespace br::step_probe {

// True when the probe records (the variable was set at the first question).
bool enabled();

// Adds one step of `us` microseconds.
void record(std::uint64_t us);

struct summary {
    std::uint64_t steps = 0;
    std::uint64_t p99_9_us = 0;  // the upper edge of the bucket that holds the 99.9th percentile
    std::uint64_t max_us = 0;
    std::uint64_t over_1ms = 0;
};
summary read();
// Forgets what was recorded (tests).
void clear();

// Writes the summary to the file the variable names; nothing when the probe is off.
void write_report();

// Times a scope when the probe records; costs one branch when it does not.
class timer {
public:
    timer() : on_(enabled()) {
        if (on_) start_ = std::chrono::steady_clock::now();
    }
    ~timer() {
        if (on_)
            record(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                  std::chrono::steady_clock::now() - start_)
                                                  .count()));
    }
    timer(const timer&) = delete;
    timer& operator=(const timer&) = delete;

private:
    bool on_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace br::step_probe
