#include "services/ostrany/cluster/common/log.hpp"

#include <spdlog/spdlog.h>

#include <mutex>

#include "include.core/utility/log/log.hpp"

namespace cluster::common {

namespace {

spdlog::level::level_enum to_spdlog(level l) {
    switch (l) {
        case level::trace: return spdlog::level::trace;
        case level::debug: return spdlog::level::debug;
        case level::info: return spdlog::level::info;
        case level::warning: return spdlog::level::warn;
        case level::error: return spdlog::level::err;
        case level::fatal: return spdlog::level::critical;
    }
    return spdlog::level::info;
}

std::shared_ptr<spdlog::logger>& logger() {
    static std::shared_ptr<spdlog::logger> l;
    return l;
}

}  // namespace

void init_logging() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The level word and module are part of the message: spdlog has no "fatal" level word.
        utility::log::set_up({"mirrord", "", 2, "%Y/%m/%d %H:%M:%S.%e %v"});
        logger() = spdlog::default_logger();
    });
}

void set_level(level l) {
    init_logging();
    logger()->set_level(to_spdlog(l));
}

bool enabled(level l) {
    init_logging();
    return logger()->should_log(to_spdlog(l));
}

std::string_view level_word(level l) {
    switch (l) {
        case level::trace: return "trace";
        case level::debug: return "debug";
        case level::info: return "info";
        case level::warning: return "warning";
        case level::error: return "error";
        case level::fatal: return "fatal";
    }
    return "info";
}

void write(level l, std::string_view module, std::string_view message) {
    init_logging();
    if (module.empty()) {
        logger()->log(to_spdlog(l), "{} {}", level_word(l), message);
    } else {
        logger()->log(to_spdlog(l), "{} [{}] {}", level_word(l), module, message);
    }
}

}  // namespace cluster::common
