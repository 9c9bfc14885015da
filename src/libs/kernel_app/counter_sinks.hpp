#pragma once
// Connects the reports of the certification authority and of the origin connections to the
// process's performance counters.
namespace kernel_app {

// Installs both sinks; the counters must exist. Safe to call again.
void install_counter_sinks();
// Stops the reports (before the counters are released).
void remove_counter_sinks();

}  // namespace kernel_app
