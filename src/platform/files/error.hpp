#pragma once
// Failures of the file helpers and of the background programs are returned as values, never thrown or
// logged where they happen.
// Every function that returns one is marked by the type itself: a caller that drops it gets a warning.
#include <string>
#include <utility>

namespace utility {

class [[nodiscard]] error {
public:
    error() = default;
    explicit error(std::string text, int kind = 1) : text_(std::move(text)), kind_(kind) {}

    explicit operator bool() const noexcept { return kind_ != 0; }
    const std::string& text() const noexcept { return text_; }
    // Sentinel errors (such as "another instance is already running") compare by kind.
    int kind() const noexcept { return kind_; }
    bool is(const error& sentinel) const noexcept { return kind_ != 0 && kind_ == sentinel.kind_; }

private:
    std::string text_;
    int kind_ = 0;
};

// "<op> <path>: <reason>", the reason being the system's text for errno `code`, as the programs print
// operating-system errors.
error os_error(const std::string& op, const std::string& path, int code);

// The system's text for errno `code`, starting in lower case.
std::string errno_text(int code);

}  // namespace utility
