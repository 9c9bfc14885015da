#include "services/utility/unzip.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/files/files.hpp"
#include "platform/files/space.hpp"

namespace utility {

namespace {

struct fd_closer {
    int fd = -1;
    fd_closer() = default;
    explicit fd_closer(int f) : fd(f) {}
    fd_closer(const fd_closer&) = delete;
    fd_closer& operator=(const fd_closer&) = delete;
    fd_closer& operator=(fd_closer&& o) noexcept {
        if (this != &o) {
            if (fd >= 0) ::close(fd);
            fd = o.fd;
            o.fd = -1;
        }
        return *this;
    }
    ~fd_closer() { if (fd >= 0) ::close(fd); }
};

enum class kind { file, folder };

std::string entry_error(const std::string& name, const std::string& what) {
    return "zip entry '" + name + "' " + what;
}

// The entry's kind from its stored mode (Unix archives) or from its name; links and devices give an
// error, as does any other kind a plain extraction could not reproduce safely.
error classify(zip_t* za, zip_uint64_t i, const std::string& name, kind& out, unsigned& mode) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    const bool trailing_slash = !name.empty() && (name.back() == '/' || name.back() == '\\');
    out = trailing_slash ? kind::folder : kind::file;
    mode = 0644;
    if (zip_file_get_external_attributes(za, i, 0, &opsys, &attributes) != 0) {
        return error(entry_error(name, "has unreadable attributes: ") + zip_strerror(za));
    }
    if (opsys == ZIP_OPSYS_UNIX && (attributes >> 16) != 0) {
        const unsigned stored = attributes >> 16;
        switch (stored & S_IFMT) {
            case S_IFLNK: return error(entry_error(name, "is a symbolic link, refused"));
            case S_IFDIR: out = kind::folder; break;
            case S_IFREG:
            case 0: break;
            default: return error(entry_error(name, "is a device or special file, refused"));
        }
        if (out == kind::file && (stored & 0111)) mode = 0755;
    } else if (opsys == ZIP_OPSYS_DOS && (attributes & 0x10)) {
        out = kind::folder;
    }
    if (out == kind::folder) mode = 0755;
    return {};
}

// The entry's name as path components below the target folder, or an error when it would leave it.
error components(const std::string& name, std::vector<std::string>& out) {
    out.clear();
    if (name.empty()) return error("zip entry with an empty name, refused");
    if (name.front() == '/' || name.front() == '\\') return error(entry_error(name, "has an absolute name, refused"));
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
        return error(entry_error(name, "names a drive, refused"));
    }
    std::string_view rest(name);
    while (true) {
        const auto sep = rest.find_first_of("/\\");
        const auto part = rest.substr(0, sep);
        if (part == "..") {
            if (out.empty()) return error(entry_error(name, "lies outside the target folder, refused"));
            out.pop_back();
        } else if (!part.empty() && part != ".") {
            out.emplace_back(part);
        }
        if (sep == std::string_view::npos) break;
        rest.remove_prefix(sep + 1);
    }
    return {};
}

// Opens the folder `part` below `parent` without following a link; with `make` a missing one is made.
int open_folder(int parent, const std::string& part, bool make) {
    int fd = ::openat(parent, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && make) {
        if (::mkdirat(parent, part.c_str(), 0755) != 0 && errno != EEXIST) return -1;
        fd = ::openat(parent, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    return fd;
}

std::string joined(const std::string& folder, const std::vector<std::string>& parts, std::size_t count) {
    std::string out = folder;
    for (std::size_t i = 0; i < count; ++i) out += "/" + parts[i];
    return out;
}


}  // namespace

error Unzip(const std::string& zip_path, const std::string& folder, const unzip_options& options) {
    int code = 0;
    std::unique_ptr<zip_t, decltype(&zip_discard)> za(zip_open(zip_path.c_str(), ZIP_RDONLY, &code), zip_discard);
    if (!za) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, code);
        error e("open zip " + zip_path + ": " + zip_error_strerror(&ze));
        zip_error_fini(&ze);
        return e;
    }
    const zip_int64_t count = zip_get_num_entries(za.get(), 0);
    if (count < 0) return error("read zip " + zip_path + ": " + zip_strerror(za.get()));
    if (static_cast<std::uint64_t>(count) > options.max_entries) {
        return error("zip archive " + zip_path + " holds " + std::to_string(count) + " entries, more than the " +
                     std::to_string(options.max_entries) + " allowed");
    }
    // Refused before anything is written when the stored sizes already exceed the cap; the bytes
    // actually written are counted as well, since stored sizes may lie.
    std::uint64_t announced = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0) {
            return error("read zip " + zip_path + ": " + zip_strerror(za.get()));
        }
        if (st.valid & ZIP_STAT_SIZE) {
            if (st.size > options.max_bytes || announced > options.max_bytes - st.size) {
                return error("zip archive " + zip_path + " unpacks to more than " +
                             std::to_string(options.max_bytes) + " bytes, refused");
            }
            announced += st.size;
        }
    }

    std::error_code ec;
    std::filesystem::create_directories(folder, ec);  // a failure shows at the first write
    fd_closer root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.fd < 0) return os_error("open", folder, errno);
    // Nor is an archive unpacked that would not leave the disk its free reserve, as stored or as written.
    const std::string unpacking = "unpacking zip archive " + zip_path;
    if (auto e = check_free_space(root.fd, announced, unpacking)) return e;
    space_guard space(root.fd, unpacking);

    std::vector<char> buffer(1 << 20);
    std::uint64_t written = 0;
    std::vector<std::string> parts;
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* raw = zip_get_name(za.get(), index, 0);
        if (!raw) return error("read zip " + zip_path + ": " + zip_strerror(za.get()));
        const std::string name = raw;
        kind k;
        unsigned mode;
        if (auto e = classify(za.get(), index, name, k, mode)) return e;
        if (auto e = components(name, parts)) return e;

        if (k == kind::folder) {
            // Made with its parents; a failure shows at the first file written into it.
            fd_closer dir(::dup(root.fd));
            for (const auto& part : parts) {
                fd_closer next(open_folder(dir.fd, part, true));
                if (next.fd < 0) break;
                dir = std::move(next);
            }
            continue;
        }
        if (parts.empty()) return error(entry_error(name, "has no file name, refused"));

        fd_closer dir(::dup(root.fd));
        for (std::size_t p = 0; p + 1 < parts.size(); ++p) {
            fd_closer next(open_folder(dir.fd, parts[p], options.make_parents));
            if (next.fd < 0) {
                return error(entry_error(name, "cannot be written: ") +
                             os_error("open", joined(folder, parts, p + 1), errno).text());
            }
            dir = std::move(next);
        }
        const std::string target = joined(folder, parts, parts.size());
        // No link is followed and nothing but a regular file is written into (a FIFO would block).
        fd_closer out(::openat(dir.fd, parts.back().c_str(),
                               O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
        if (out.fd < 0) return error(entry_error(name, "cannot be written: ") + os_error("open", target, errno).text());
        struct stat st;
        if (::fstat(out.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            return error(entry_error(name, "would overwrite something other than a regular file, refused"));
        }
        ::fcntl(out.fd, F_SETFL, 0);
        if (::fchmod(out.fd, mode) != 0) return os_error("chmod", target, errno);

        std::unique_ptr<zip_file_t, decltype(&zip_fclose)> in(zip_fopen_index(za.get(), index, 0), zip_fclose);
        if (!in) return error(entry_error(name, "cannot be opened: ") + zip_strerror(za.get()));
        while (true) {
            const zip_int64_t n = zip_fread(in.get(), buffer.data(), buffer.size());
            if (n < 0) return error(entry_error(name, "cannot be read: ") + zip_file_strerror(in.get()));
            if (n == 0) break;
            written += static_cast<std::uint64_t>(n);
            if (written > options.max_bytes) {
                return error("zip archive " + zip_path + " unpacks to more than " +
                             std::to_string(options.max_bytes) + " bytes, refused");
            }
            if (auto e = space.take(static_cast<std::uint64_t>(n))) return e;
            if (auto e = utility::write_all(out.fd, std::string_view(buffer.data(), static_cast<std::size_t>(n)), target)) return e;
        }
        // Closing checks the entry's CRC.
        if (const int rc = zip_fclose(in.release()); rc != 0) {
            zip_error_t ze;
            zip_error_init_with_code(&ze, rc);
            error e(entry_error(name, "is damaged: ") + zip_error_strerror(&ze));
            zip_error_fini(&ze);
            return e;
        }
        const int fd = out.fd;
        out.fd = -1;
        if (::close(fd) != 0) return os_error("close", target, errno);
    }
    return {};
}

}  // namespace utility
