#pragma once
// What every data module of the updater shares: its title lines, the enable gate and its result.
#include <string>

#include "platform/files/error.hpp"

namespace runners {

// Result codes of a module: new data to reload, new data to restart for, nothing new, failure.
inline constexpr int need_reload = 0;
inline constexpr int need_restart = 5;
inline constexpr int up_to_date = 10;
inline constexpr int failed = 1;

struct Outcome {
    int code = up_to_date;
    utility::error err;  // set with code `failed`
    // Turned away before doing anything: disabled, or not due yet by its time gate.
    bool gated = false;
};

class Module {
public:
    Module(std::string name, bool enable) : name_(std::move(name)), enable_(enable) {}
    virtual ~Module() = default;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Logs the title lines; a disabled module stops there with `up_to_date`.
    Outcome Retrieve();
    const std::string& name() const { return name_; }
    bool enabled() const { return enable_; }

protected:
    virtual Outcome retrieve_enabled() = 0;

private:
    std::string name_;
    bool enable_;
};

}  // namespace runners
