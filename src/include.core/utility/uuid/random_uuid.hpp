#pragma once
#include <string>

namespace utility {

// A new random version-4 UUID as 36 lower-case characters (8-4-4-4-12), drawn from the
// operating system's random source.
std::string random_uuid_string();

}  // namespace utility
