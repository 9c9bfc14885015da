#include "services/utility/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace utility {

namespace {

struct fd_guard {
    int fd = -1;
    ~fd_guard() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

struct spawn_setup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    spawn_setup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~spawn_setup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

void reap(pid_t pid, process_result& result) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.exit_code = -1;
        result.signal = WTERMSIG(status);
    }
}

}  // namespace

error run_process(const process_options& options, process_result& result) {
    result = process_result{};
    if (options.argv.empty()) return error("no program to run");

    fd_guard read_end, write_end;
    if (options.capture) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return os_error("pipe", options.argv[0], errno);
        read_end.fd = fds[0];
        write_end.fd = fds[1];
    }

    spawn_setup s;
    posix_spawn_file_actions_addopen(&s.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (options.capture) {
        posix_spawn_file_actions_adddup2(&s.actions, write_end.fd, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&s.actions, write_end.fd, STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&s.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&s.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    // The child gets a signal mask and dispositions of its own: the programs that start children
    // block their stop signals for their watcher, and a child must still be stoppable.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGQUIT}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&s.attr, &none);
    posix_spawnattr_setsigdefault(&s.attr, &defaults);
    // Its own process group, so that the time-out also reaches what the child started.
    posix_spawnattr_setpgroup(&s.attr, 0);
    posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> argv;
    for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const bool lookup = options.argv[0].find('/') == std::string::npos;
    const int rc = lookup ? ::posix_spawnp(&pid, argv[0], &s.actions, &s.attr, argv.data(), environ)
                          : ::posix_spawn(&pid, argv[0], &s.actions, &s.attr, argv.data(), environ);
    if (rc != 0) return error("fork/exec " + options.argv[0] + ": " + errno_text(rc));
    write_end.reset();

    fd_guard pidfd;
    pidfd.fd = open_pidfd(pid);
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    bool exited = false;
    bool reaped = false;
    char buffer[16384];
    // Output past the cap is read and dropped, so the child never blocks on a full pipe.
    const auto keep = [&](std::size_t got) {
        const std::size_t room = options.output_cap - std::min(options.output_cap, result.output.size());
        const std::size_t take = std::min(room, got);
        result.output.append(buffer, take);
        if (take < got) result.truncated = true;
    };
    while (!exited) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            result.timed_out = true;
            break;
        }
        pollfd fds[2];
        int n = 0;
        if (read_end.fd >= 0) fds[n++] = pollfd{read_end.fd, POLLIN, 0};
        if (pidfd.fd >= 0) fds[n++] = pollfd{pidfd.fd, POLLIN, 0};
        // Without a process descriptor the exit is noticed by polling now and then.
        const int wait_ms = pidfd.fd >= 0 ? static_cast<int>(std::min<long long>(left.count(), 60000)) : 20;
        const int ready = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
        if (ready < 0 && errno != EINTR) break;
        for (int i = 0; i < n && ready > 0; ++i) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == read_end.fd) {
                const ssize_t got = ::read(read_end.fd, buffer, sizeof buffer);
                if (got <= 0) {
                    read_end.reset();  // every writer has closed: the child is ending
                    continue;
                }
                keep(static_cast<std::size_t>(got));
            } else {
                exited = true;
            }
        }
        if (pidfd.fd < 0) {
            int status = 0;
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
                else if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
                reaped = true;
                exited = true;
            }
        }
    }
    // Output still buffered in the pipe after the exit is read, unless a grandchild keeps it open.
    while (read_end.fd >= 0 && !result.timed_out) {
        pollfd p{read_end.fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) break;
        const ssize_t got = ::read(read_end.fd, buffer, sizeof buffer);
        if (got <= 0) break;
        keep(static_cast<std::size_t>(got));
    }
    if (!reaped) reap(pid, result);
    return {};
}

}  // namespace utility
