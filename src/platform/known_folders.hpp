#pragma once
#include <string>

namespace platform {

enum class known_folder { program_files, program_data };

// The folder roots come from the environment variables ProgramFiles and ProgramData, defaulting to
// /opt and /var/opt. An empty value counts as "no path".
std::string known_folder_path(known_folder id);

}  // namespace platform
