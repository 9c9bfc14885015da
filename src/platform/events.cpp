#include "platform/events.hpp"

namespace platform {

void manual_event::set() {
    std::lock_guard lock(group_.mutex);
    signalled_ = true;
    group_.changed.notify_all();
}

void manual_event::reset() {
    std::lock_guard lock(group_.mutex);
    signalled_ = false;
}

bool manual_event::is_set() const {
    std::lock_guard lock(group_.mutex);
    return signalled_;
}

std::size_t wait_for_any(event_group& group, manual_event* const* events, std::size_t count) {
    std::unique_lock lock(group.mutex);
    for (;;) {
        for (std::size_t i = 0; i < count; ++i)
            if (events[i]->signalled_) return i;
        group.changed.wait(lock);
    }
}

}  // namespace platform
