#pragma once
// Process limits a server sets for itself at start.

namespace platform {

// Raises the soft limit of open descriptors to the hard limit, so that a server's connection cap, not
// the inherited default of 1 024, decides when it stops accepting. Answers the soft limit now in force
// (0 when it cannot be read).
unsigned long raise_descriptor_limit() noexcept;

}  // namespace platform
