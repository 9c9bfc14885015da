#pragma once
// Log lines of the background programs: standard error, each line prefixed with the local date and
// time as "YYYY/MM/DD hh:mm:ss ".
#include <fmt/format.h>

#include <string_view>

namespace utility {

void log_line(std::string_view text);
// The same line on another descriptor (a program whose lines go to standard output).
void log_line_to(int fd, std::string_view text);

template <class... A>
void logf(fmt::format_string<A...> format, A&&... args) {
    log_line(fmt::format(format, std::forward<A>(args)...));
}

}  // namespace utility
