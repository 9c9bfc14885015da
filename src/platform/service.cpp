#include "platform/service.hpp"

#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

namespace platform::service {

namespace {

// Sent by the service main's thread to the dispatcher when the service main has returned.
constexpr int done_signal = SIGUSR2;

sigset_t taken_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, done_signal);
    return set;
}

struct registration {
    std::string name;
    handler_function handler;
    void* context = nullptr;
};

std::mutex registry_mutex;
registration registered;  // one service per process
bool has_registration = false;

std::uint32_t control_for(int sig) {
    switch (sig) {
        case SIGTERM:
        case SIGINT: return control_stop;
        case SIGHUP: return control_reload;
        default: return 0;
    }
}

}  // namespace

void block_signals() {
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t set = taken_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool start_dispatcher(const table_entry& entry, int& error) {
    error = 0;
    sigset_t set = taken_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    const pthread_t dispatcher = pthread_self();

    std::thread service_thread;
    try {
        service_thread = std::thread([&entry, dispatcher] {
            std::string name = entry.name;
            char* argv[] = {name.data(), nullptr};
            try {
                entry.main(1, argv);
            } catch (...) {
                // The service main reports its own failures; nothing may escape its thread.
            }
            pthread_kill(dispatcher, done_signal);
        });
    } catch (const std::system_error& e) {
        error = e.code().value();
        return false;
    }

    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (sig == done_signal) break;
        const std::uint32_t code = control_for(sig);
        handler_function handler;
        void* context = nullptr;
        {
            std::lock_guard lock(registry_mutex);
            if (has_registration) {
                handler = registered.handler;
                context = registered.context;
            }
        }
        if (handler && code != 0) handler(code, 0, nullptr, context);
    }
    service_thread.join();
    std::lock_guard lock(registry_mutex);
    has_registration = false;
    registered = {};
    return true;
}

std::uintptr_t register_control_handler(const std::string& name, handler_function handler, void* context) {
    if (!handler) return 0;
    std::lock_guard lock(registry_mutex);
    registered = registration{name, std::move(handler), context};
    has_registration = true;
    return 1;
}

bool set_status(std::uintptr_t handle, const status& st) {
    if (handle == 0) return false;
    const char* state = st.current_state == state_running ? "READY=1" : "STOPPING=1";
    if (!notify(state))
        spdlog::debug("service status: state {}, controls accepted {}, exit code {}", st.current_state,
                      st.controls_accepted, st.win32_exit_code);
    return true;
}

std::optional<int> wait_signal(std::chrono::milliseconds timeout) {
    sigset_t set = taken_signals();
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    ts.tv_nsec = static_cast<long>((timeout.count() % 1000) * 1000000);
    const int sig = sigtimedwait(&set, nullptr, &ts);
    if (sig < 0) return std::nullopt;
    return sig;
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
