#include "platform/event_log.hpp"

#include <syslog.h>

namespace platform::event_log {

source::source(std::string name) : name_(std::move(name)) {
    // syslog keeps the identity pointer: name_ lives as long as the source is open.
    openlog(name_.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
}

source::~source() { closelog(); }

void source::report(event_type type, std::uint16_t category, std::uint32_t event_id,
                    const std::vector<std::string>& strings) {
    int priority = LOG_INFO;
    if (type == event_type::error) priority = LOG_ERR;
    else if (type == event_type::warning) priority = LOG_WARNING;
    std::string text;
    for (const auto& s : strings) {
        if (!text.empty()) text += ' ';
        text += s;
    }
    syslog(LOG_DAEMON | priority, "event %u (category %u): %s", event_id, static_cast<unsigned>(category),
           text.c_str());
}

}  // namespace platform::event_log
