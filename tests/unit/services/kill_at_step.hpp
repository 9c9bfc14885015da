#pragma once
// Runs work in a child process that is killed (SIGKILL) when a file replacement reaches the given
// step (1 temp written, 2 temp flushed, 3 renamed); gives the child's wait status.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/files/files.hpp"

namespace services_test {

template <class Work>
int run_killed_at_step(int step, Work&& work) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        static int target;
        target = step;
        utility::testing::atomic_write_step = [](int at) {
            if (at == target) ::raise(SIGKILL);
        };
        work();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

}  // namespace services_test
