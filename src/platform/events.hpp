#pragma once
// Manual-reset events: the hand-over between the control handler and the service main.
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace platform {

class manual_event;

// Shared by the events that one waiter watches together.
class event_group {
public:
    std::mutex mutex;
    std::condition_variable changed;
};

class manual_event {
public:
    manual_event(event_group& group, bool signalled) : group_(group), signalled_(signalled) {}
    void set();
    void reset();
    bool is_set() const;

private:
    friend std::size_t wait_for_any(event_group&, manual_event* const*, std::size_t);
    event_group& group_;
    bool signalled_;
};

// Blocks until one of the events is signalled; returns the lowest signalled index.
std::size_t wait_for_any(event_group& group, manual_event* const* events, std::size_t count);

}  // namespace platform
