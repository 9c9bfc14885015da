#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace platform::event_log {

enum class event_type : std::uint16_t { error = 1, warning = 2, information = 4 };

// An event source: on Linux a syslog identity (facility daemon).
class source {
public:
    explicit source(std::string name);
    ~source();
    source(const source&) = delete;
    source& operator=(const source&) = delete;

    // Writes one entry; the event id leads the message so entries stay searchable by id.
    void report(event_type type, std::uint16_t category, std::uint32_t event_id,
                const std::vector<std::string>& strings);

private:
    std::string name_;
};

}  // namespace platform::event_log
