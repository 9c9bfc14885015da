#pragma once
// Child programs started without a shell: standard input from /dev/null, output discarded or
// captured, a time-out after which the child (and what it started in its group) is killed.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/files/error.hpp"

namespace utility {

struct process_options {
    // argv[0] is the program: a path, or a name looked up on PATH when it holds no "/".
    std::vector<std::string> argv;
    std::chrono::milliseconds timeout{std::chrono::seconds(120)};
    // Standard output and standard error together, in the order written, up to output_cap bytes.
    bool capture = false;
    std::size_t output_cap = 1 << 20;
};

struct process_result {
    int exit_code = -1;      // the child's exit status; -1 when a signal ended it
    int signal = 0;          // the signal that ended it, 0 when it exited
    bool timed_out = false;  // the child was killed at the time-out
    bool truncated = false;  // output beyond the cap was read and dropped
    std::string output;
};

// Runs the program to its end. The error says only that it could not be started; how it ended is
// in the result.
error run_process(const process_options& options, process_result& result);

}  // namespace utility
