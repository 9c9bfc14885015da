#pragma once
// File helpers of the proxy and the background programs. Every failure is returned, none is logged.
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/error.hpp"

namespace utility {

// The MD5 digest of a whole file as 32 upper-case hexadecimal digits.
error md5_of_file(const std::string& path, std::string& digest);

// Removes the folder with everything in it (a missing folder is no error; links are removed, never
// followed), then creates it again, empty, as one level.
error recreate_folder(const std::string& path);

// True unless querying the path fails with "does not exist"; neither asks what kind of entry it is.
bool folder_exists(const std::string& path);
bool file_exists(const std::string& path);

// Copies a regular file: nothing to do when both names are one file, a hard link when the
// destination is missing, else the content is copied and flushed to the disk.
error copy_file(const std::string& source, const std::string& destination);
error copy_file_content(const std::string& source, const std::string& destination);

// Replaces every "%ProgramData%" and "%ProgramFiles%" (case-sensitive) by the folder the programs use
// for it (platform::known_folder_path: the environment's value, else /var/opt and /opt).
std::string expand_program_data_folder(std::string_view text);
std::vector<std::string> expand_program_data_folders(const std::vector<std::string>& texts);

// The mode text of a file as the programs print it: "-rw-r--r--", "drwxr-xr-x", "p", "Dc" and so on.
std::string file_mode_text(unsigned st_mode);

// Opens `path` with `flags` (O_RDONLY, O_RDWR, O_CREAT ...) without following a link at its name and
// only when it is a regular file: a link, a FIFO, a socket or a device there is refused, and a FIFO
// never blocks the open. The descriptor is close-on-exec and blocking.
error open_regular_file(const std::string& path, int flags, int& fd, unsigned mode = 0600);

// Reads a whole file.
error read_whole_file(const std::string& path, std::string& out);

// Writes all of `bytes` to `fd`, again after EINTR; errors name `path`.
error write_all(int fd, std::string_view bytes, const std::string& path);

// The folder that holds the name `path`: "." for a bare name.
std::string folder_of(const std::string& path);

// Flushes a file's content to the disk.
error flush_file(const std::string& path);

// Flushes a folder's entries (names made, renamed or removed in it) to the disk.
error flush_folder(const std::string& path);

// Puts the finished file `from` in place of `to`: flushed to the disk first, then renamed over it in
// one step, then the folder flushed, so a crash at any moment leaves the old file or the new one under
// the name, never a part of either. A failed flush or rename leaves `from` for the caller.
error replace_file(const std::string& from, const std::string& to);

// Writes `<path>.temp` and puts it in place of `path` as replace_file does; the temporary file is
// removed again when a step fails.
error write_file_atomic(const std::string& path, std::string_view bytes, unsigned mode = 0644);

// Creates or truncates the file and writes it whole, flushed to the disk only with `sync`: for files
// of a folder that is itself put in place whole, or of a name that is renamed into place after.
error write_file(const std::string& path, std::string_view bytes, unsigned mode = 0644, bool sync = false);

namespace testing {
// Called between the steps of write_file_atomic and replace_file (1 temp written, 2 temp flushed,
// 3 renamed); lets a test stop the process at each of them.
extern void (*atomic_write_step)(int step);
}

}  // namespace utility
