#include "platform/service.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

namespace platform::service {

namespace {

sigset_t control_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

struct registration {
    std::string name;
    handler_function handler;
    void* context = nullptr;
};

// One service per process. The dispatcher queues control codes until the service main has registered
// its handler, so a stop sent in the first moments after start is served, not dropped.
std::mutex registry_mutex;
registration registered;
bool has_registration = false;
int wake_fd = -1;  // eventfd of the running dispatcher: registration and the end of the service main

void wake_dispatcher() {
    if (wake_fd < 0) return;
    const std::uint64_t one = 1;
    while (::write(wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

std::uint32_t control_for(int sig) {
    switch (sig) {
        case SIGTERM:
        case SIGINT: return control_stop;
        case SIGHUP: return control_reload;
        default: return 0;
    }
}

class fd_holder {
public:
    explicit fd_holder(int fd) : fd_(fd) {}
    ~fd_holder() {
        if (fd_ >= 0) ::close(fd_);
    }
    fd_holder(const fd_holder&) = delete;
    fd_holder& operator=(const fd_holder&) = delete;
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

std::string notify_message(const status& st) {
    switch (st.current_state) {
        case state_running: return "READY=1";
        case state_start_pending:
            // The supervisor's start time-out is pushed out by the wait hint each time.
            return "STATUS=starting, checkpoint " + std::to_string(st.check_point) +
                   "\nEXTEND_TIMEOUT_USEC=" + std::to_string(static_cast<std::uint64_t>(st.wait_hint) * 1000);
        default: return "STOPPING=1";
    }
}

// The requests of one running loop, set by the dispatcher's thread and taken by the service's.
struct loop_state {
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<bool> stop{false};
    std::atomic<bool> reload{false};
    std::uintptr_t handle = 0;
};

std::atomic<loop_state*> running_loop{nullptr};

std::uint32_t loop_handler(std::uint32_t control, std::uint32_t, void*, void* context) {
    auto* loop = static_cast<loop_state*>(context);
    {
        std::lock_guard lock(loop->mutex);
        if (control == control_stop) loop->stop = true;
        else if (control == control_reload) loop->reload = true;
        else return 0;
    }
    loop->changed.notify_all();
    return 0;
}

std::string status_text(const status& st) {
    return fmt::format("service status: state {}, controls accepted {}, exit code {}", st.current_state,
                       st.controls_accepted, st.win32_exit_code);
}

// `told_stopping`: the supervisor has had STOPPING=1 for this stop already; it is told once.
void report_state(const steps& service, std::uint32_t state, std::uint32_t exit_code = 0, bool told_stopping = false) {
    status st;
    st.current_state = state;
    st.controls_accepted = state == state_running ? control_stop : 0;
    st.win32_exit_code = exit_code;
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (told_stopping && socket && *socket) return;
    if (notify(notify_message(st))) return;
    if (service.status_line) service.status_line(status_text(st));
    else spdlog::debug("{}", status_text(st));
}

const char* text_of(const std::exception& e) {
    const char* w = e.what();
    return (w && *w) ? w : "<not specified>";
}

}  // namespace

void block_signals() {
    std::signal(SIGPIPE, SIG_IGN);
    // Neither is used here; one sent by another process must not end the daemon.
    std::signal(SIGUSR1, SIG_IGN);
    std::signal(SIGUSR2, SIG_IGN);
    sigset_t set = control_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool start_dispatcher(const table_entry& entry, int& error) {
    error = 0;
    sigset_t set = control_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    // Signals already pending (sent while the application was being built) are read from here too.
    fd_holder signals(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (signals.get() < 0) {
        error = errno;
        return false;
    }
    fd_holder wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0) {
        error = errno;
        return false;
    }
    {
        std::lock_guard lock(registry_mutex);
        wake_fd = wake.get();
    }

    std::atomic<bool> done{false};
    std::thread service_thread;
    try {
        service_thread = std::thread([&entry, &done] {
            std::string name = entry.name;
            char* argv[] = {name.data(), nullptr};
            try {
                entry.main(1, argv);
            } catch (...) {
                // The service main reports its own failures; nothing may escape its thread.
            }
            done = true;
            std::lock_guard lock(registry_mutex);
            wake_dispatcher();
        });
    } catch (const std::system_error& e) {
        std::lock_guard lock(registry_mutex);
        wake_fd = -1;
        error = e.code().value();
        return false;
    }

    std::deque<std::uint32_t> queued;
    while (!done) {
        pollfd fds[2] = {{signals.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;  // EINTR
        signalfd_siginfo info;
        while (::read(signals.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            const std::uint32_t code = control_for(static_cast<int>(info.ssi_signo));
            // Stop and reload are states, not counts: one queued request of each kind is enough.
            if (code != 0 && std::find(queued.begin(), queued.end(), code) == queued.end()) queued.push_back(code);
        }
        std::uint64_t count = 0;
        while (::read(wake.get(), &count, sizeof count) > 0) {
        }

        handler_function handler;
        void* context = nullptr;
        {
            std::lock_guard lock(registry_mutex);
            if (has_registration) {
                handler = registered.handler;
                context = registered.context;
            }
        }
        if (!handler) continue;
        // A stop taken together with a reload wins: the service sees it first.
        std::stable_partition(queued.begin(), queued.end(), [](std::uint32_t c) { return c == control_stop; });
        while (!queued.empty()) {
            const std::uint32_t code = queued.front();
            queued.pop_front();
            handler(code, 0, nullptr, context);
        }
    }
    service_thread.join();
    std::lock_guard lock(registry_mutex);
    wake_fd = -1;
    has_registration = false;
    registered = {};
    return true;
}

std::uintptr_t register_control_handler(const std::string& name, handler_function handler, void* context) {
    if (!handler) return 0;
    std::lock_guard lock(registry_mutex);
    registered = registration{name, std::move(handler), context};
    has_registration = true;
    wake_dispatcher();  // hands over what was queued before this
    return 1;
}

bool set_status(std::uintptr_t handle, const status& st) {
    if (handle == 0) return false;
    if (!notify(notify_message(st))) spdlog::debug("{}", status_text(st));
    return true;
}

std::optional<int> wait_signal(std::chrono::milliseconds timeout) {
    sigset_t set = control_signals();
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    ts.tv_nsec = static_cast<long>((timeout.count() % 1000) * 1000000);
    const int sig = sigtimedwait(&set, nullptr, &ts);
    if (sig < 0) return std::nullopt;
    return sig;
}

std::exception_ptr run(const std::string& name, const steps& service) {
    loop_state loop;
    std::exception_ptr failure;
    auto service_main = [&](int, char**) {
        loop.handle = register_control_handler(name, loop_handler, &loop);
        running_loop = &loop;
        try {
            if (service.start) service.start();
        } catch (...) {
            failure = std::current_exception();
            report_state(service, state_stopped, 1);
            running_loop = nullptr;
            return;
        }
        report_state(service, state_running);
        for (;;) {
            {
                std::unique_lock lock(loop.mutex);
                loop.changed.wait(lock, [&] { return loop.stop || loop.reload; });
            }
            if (loop.stop) break;
            // Taken before the reload runs, so a request made during it is served by the next pass.
            if (!loop.reload.exchange(false) || !service.reload) continue;
            try {
                service.reload();
            } catch (const std::exception& e) {
                spdlog::error("service reload failed, error {}", text_of(e));
            }
        }
        report_state(service, state_stop_pending);
        try {
            if (service.stop) service.stop();
        } catch (...) {
            failure = std::current_exception();
        }
        report_state(service, state_stopped, failure ? 1 : 0, true);
        running_loop = nullptr;
    };
    int error = 0;
    if (!start_dispatcher({name, service_main}, error))
        throw std::system_error(error, std::generic_category(), "cannot start the service dispatcher");
    return failure;
}

bool report(const status& st) {
    loop_state* loop = running_loop;
    return loop && set_status(loop->handle, st);
}

int wait_stop_signal(const std::function<void()>& on_hangup) {
    sigset_t set = control_signals();
    for (;;) {
        int sig = 0;
        if (::sigwait(&set, &sig) != 0) continue;
        if (sig == SIGINT || sig == SIGTERM) return sig;
        if (sig == SIGHUP && on_hangup) on_hangup();
    }
}

bool notify(const std::string& state) {
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (!path || !*path) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::size_t len = std::strlen(path);
    if (len >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path, len);
    if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // abstract socket
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const auto addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
    const bool sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&addr), addr_len) >= 0;
    ::close(fd);
    return sent;
}

}  // namespace platform::service
