#pragma once
// File helpers shared by the background programs. Every failure is returned, none is logged.
#include <string>
#include <string_view>
#include <vector>

#include "services/utility/error.hpp"

namespace utility {

// MD5 digests of whole files as 32 upper-case hexadecimal digits.
class Checksumer {
public:
    error Compute(const std::string& path, std::string& digest) const;
};

// Removes the folder with everything in it (a missing folder is no error; links are removed, never
// followed), then creates it again, empty, as one level.
error ReCreateFolder(const std::string& path);

// True unless querying the path fails with "does not exist"; neither asks what kind of entry it is.
bool FolderExists(const std::string& path);
bool FileExists(const std::string& path);

// Copies a regular file: nothing to do when both names are one file, a hard link when the
// destination is missing, else the content is copied and flushed to the disk.
error CopyFile(const std::string& source, const std::string& destination);
error copyFileContent(const std::string& source, const std::string& destination);

// Replaces every "%ProgramData%" (case-sensitive) by the environment's ProgramData, or by nothing.
std::string ExpandProgramDataFolder(std::string_view text);
std::vector<std::string> ExpandProgramDataFolders(const std::vector<std::string>& texts);

// The mode text of a file as the programs print it: "-rw-r--r--", "drwxr-xr-x", "p", "Dc" and so on.
std::string file_mode_text(unsigned st_mode);

// Opens `path` with `flags` (O_RDONLY, O_RDWR, O_CREAT ...) without following a link at its name and
// only when it is a regular file: a link, a FIFO, a socket or a device there is refused, and a FIFO
// never blocks the open. The descriptor is close-on-exec and blocking.
error open_regular_file(const std::string& path, int flags, int& fd, unsigned mode = 0600);

// Reads a whole file.
error read_whole_file(const std::string& path, std::string& out);

// Writes `<path>.temp`, flushes it to the disk, renames it over `path` and flushes the folder, so a
// crash at any moment leaves either the old file or the new one, never a part of either.
// Writes all of `bytes` to `fd`, again after EINTR; errors name `path`.
error write_all(int fd, std::string_view bytes, const std::string& path);

error write_file_atomic(const std::string& path, std::string_view bytes, unsigned mode = 0644);

// Creates or truncates the file and writes it whole, flushed to the disk only with `sync`: for files
// of a folder that is itself put in place whole, or of a name that is renamed into place after.
error write_file(const std::string& path, std::string_view bytes, unsigned mode = 0644, bool sync = false);

namespace testing {
// Called between the steps of write_file_atomic (1 temp written, 2 temp flushed, 3 renamed); lets a
// test stop the process at each of them.
extern void (*atomic_write_step)(int step);
}

}  // namespace utility
