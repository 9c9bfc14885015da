#pragma once
// The levelled logger of the cluster program: one spdlog logger on standard error. A line reads
//     2026/12/16 14:50:01.123 info [app] Enabled = true
// (local time with milliseconds, the level word, the module in brackets for the packages' lines,
// then the message); the program's own lines have no module.
#include <fmt/format.h>

#include <string_view>

namespace cluster::common {

enum class level { trace, debug, info, warning, error, fatal };

// The modules of the packages' lines.
inline constexpr std::string_view module_app = "app";
inline constexpr std::string_view module_client = "client";
inline constexpr std::string_view module_server = "sync_server";
inline constexpr std::string_view module_common = "sync_common";

// Makes the logger the process's default one (idempotent); the level starts at info.
void init_logging();
void set_level(level l);
bool enabled(level l);
std::string_view level_word(level l);

// One line; module empty for the program's own lines.
void write(level l, std::string_view module, std::string_view message);

template <class... A>
void log(level l, std::string_view module, fmt::format_string<A...> format, A&&... args) {
    if (!enabled(l)) return;
    write(l, module, fmt::format(format, std::forward<A>(args)...));
}

}  // namespace cluster::common
