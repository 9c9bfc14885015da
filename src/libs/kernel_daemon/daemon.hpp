#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "include.core/utility/log/log.hpp"

namespace kernel { class app; }

namespace kernel_daemon {

inline constexpr const char* version = "4.9";
inline constexpr const char* service_name = "ostranyd";

bool read_debug_flag();
bool has_console_flag(int argc, char** argv);

// Matches one logging.json line; returns 1 for debug, 0 for a non-debug level, -1 for no match.
int debug_flag_of_line(const std::string& line);

// logging.json lines are read up to this many bytes each; the rest of a longer line is not looked at.
inline constexpr std::size_t max_logging_line = 4096;

// The debug flag as one logging.json file gives it (regular files only); false when it cannot be read.
bool debug_flag_of_file(const std::string& path);

// Removes the temporary working folders that earlier runs left in <var>/temp; a folder it cannot
// clear is left as it is.
void clear_leftovers();

// Removes the named sub-folders of one folder now; exposed for tests.
void clear_temp_folder(const std::string& temp);

// Sets up the daily daemon log <var>/log/ostranyd_YYYY-MM-DD.log, queued for its own writer thread,
// as the process-wide default logger (utility::log); at its end the lines still queued are written
// and logging stops.
class logger {
public:
    explicit logger(bool debug);

private:
    utility::log::process_log log_;
};

// Lines the daemon log holds for its writer thread before the oldest waiting ones make room.
inline constexpr std::size_t daemon_log_queue = 8192;

// Service mode's first creation of the filtering services: a failure is logged and thrown on, which
// stops the service.
void create(kernel::app& application);
// A later reload: a failure is logged and the service goes on with what it has.
void reload(kernel::app& application);

void run(bool debug, bool console);
void run_console();
// The file the daemon log writes to now, absolute; empty without the daemon logger.
std::string daemon_log_path();
// Console mode: one line per started listener and the daemon log's path, on standard output.
void tell_console(kernel::app& application);
void run_as_service();

// The whole process: start-up, run and the fatal path; returns the exit code.
int main_entry(int argc, char** argv);

}  // namespace kernel_daemon
