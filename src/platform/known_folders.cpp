#include "platform/known_folders.hpp"

#include <cstdlib>

namespace platform {

std::string known_folder_path(known_folder id) {
    const char* name = id == known_folder::program_files ? "ProgramFiles" : "ProgramData";
    const char* fallback = id == known_folder::program_files ? "/opt" : "/var/opt";
    const char* value = std::getenv(name);
    std::string path = value ? value : fallback;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace platform
