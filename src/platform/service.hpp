#pragma once
// Service hosting on Linux: the supervisor (systemd or any other) talks to the service by signals.
//   SIGTERM, SIGINT -> control code 1 (stop); SIGHUP -> control code 129 (reload).
// Status reports go to systemd's NOTIFY_SOCKET when it is set, and to the debug log otherwise.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace platform::service {

inline constexpr std::uint32_t control_stop = 1;
inline constexpr std::uint32_t control_reload = 129;

inline constexpr std::uint32_t state_stopped = 1;
inline constexpr std::uint32_t state_start_pending = 2;
inline constexpr std::uint32_t state_stop_pending = 3;
inline constexpr std::uint32_t state_running = 4;

struct status {
    std::uint32_t service_type = 0x10;
    std::uint32_t current_state = state_stopped;
    std::uint32_t controls_accepted = 1;
    std::uint32_t win32_exit_code = 0;
    std::uint32_t service_specific_exit_code = 0;
    std::uint32_t check_point = 0;
    std::uint32_t wait_hint = 0;
};

using handler_function = std::function<std::uint32_t(std::uint32_t control, std::uint32_t event_type,
                                                     void* event_data, void* context)>;
using main_function = std::function<void(int argc, char** argv)>;

struct table_entry {
    std::string name;
    main_function main;
};

// Blocks the signals the dispatcher takes and ignores SIGPIPE, SIGUSR1 and SIGUSR2. Call first in main,
// before any thread starts, so every thread inherits the mask and a signal that arrives early stays
// pending until the dispatcher (or the console's wait) takes it.
void block_signals();

// Runs the service main on a thread of its own and turns signals into control codes for the handler
// it registered, until the service main returns. Codes that arrive before the handler is registered
// are queued and handed to it once it is. Returns false with an errno code when it cannot start.
bool start_dispatcher(const table_entry& entry, int& error);

// Registers the control handler of the named service; returns a handle, or 0 on failure.
std::uintptr_t register_control_handler(const std::string& name, handler_function handler, void* context);

// To systemd: start pending -> "STATUS=..." with EXTEND_TIMEOUT_USEC (the wait hint), running ->
// READY=1, every other state -> STOPPING=1.
bool set_status(std::uintptr_t handle, const status& st);

// Console mode: waits up to `timeout` for a blocked signal; returns the signal number taken, if any.
std::optional<int> wait_signal(std::chrono::milliseconds timeout);

// Sends one datagram to systemd's NOTIFY_SOCKET when it is set; returns false when not sent.
bool notify(const std::string& state);

// What a service does under the loop of `run`. Every step runs on the service's own thread.
struct steps {
    // Builds the service. Stop and reload requests that arrive meanwhile wait for it. An exception
    // ends the service before it reports running; `run` hands it back.
    std::function<void()> start;
    // Once per reload request. A request that arrives while a reload runs causes one more reload
    // after it, never none; requests that pile up before the loop looks again count as one.
    std::function<void()> reload;
    // Takes the service down; called after the stop is reported, when a stop was requested.
    std::function<void()> stop;
    // Where the loop's status reports go when NOTIFY_SOCKET is not set; the default logger's debug
    // level when empty.
    std::function<void(const std::string&)> status_line = {};
};

// The service loop every daemon runs: the dispatcher on the calling thread, the steps on the service
// thread. After `start` it reports running (READY=1); a stop request wins over a pending reload; at
// the end it reports stopping (STOPPING=1), also after a start that failed. Returns the exception of
// a failed start, nullptr after a stop; throws std::system_error when the dispatcher cannot start.
std::exception_ptr run(const std::string& name, const steps& service);

// Reports the running service's state through the handle `run` registered (the start's progress);
// false outside `run`.
bool report(const status& st);

// Console mode: waits until SIGINT or SIGTERM arrives and returns it; SIGHUP is taken and ignored,
// after `on_hangup` when one is given (a console says so, or its user waits for a reload).
int wait_stop_signal(const std::function<void()>& on_hangup = {});

}  // namespace platform::service
