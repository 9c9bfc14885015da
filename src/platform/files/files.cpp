#include "platform/files/files.hpp"

#include "platform/known_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace utility {

namespace testing {
void (*atomic_write_step)(int) = nullptr;
}

namespace {

struct fd_closer {
    int fd = -1;
    ~fd_closer() { if (fd >= 0) ::close(fd); }
};

std::string base_name(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

void step(int n) {
    if (testing::atomic_write_step) testing::atomic_write_step(n);
}

}  // namespace

error write_all(int fd, std::string_view bytes, const std::string& path) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error("write", path, errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

error open_regular_file(const std::string& path, int flags, int& fd, unsigned mode) {
    fd = -1;
    const int f = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (f < 0) {
        const int code = errno;
        // ELOOP: a link at the name; ENXIO: a FIFO without a reader, opened for writing.
        if (code == ELOOP) return error("open " + path + ": not a regular file (a symbolic link)");
        if (code == ENXIO) return error("open " + path + ": not a regular file");
        return os_error("open", path, code);
    }
    struct stat st{};
    if (::fstat(f, &st) != 0) {
        const int code = errno;
        ::close(f);
        return os_error("stat", path, code);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(f);
        return error("open " + path + ": not a regular file");
    }
    const int fl = ::fcntl(f, F_GETFL);
    if (fl < 0 || ::fcntl(f, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        const int code = errno;
        ::close(f);
        return os_error("fcntl", path, code);
    }
    fd = f;
    return {};
}

error md5_of_file(const std::string& path, std::string& digest) {
    fd_closer f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return os_error("open", path, errno);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return error("md5: cannot initialise");
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;  // callers compare the digest, so a partly read file shows as a mismatch
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(n));
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    static const char hex[] = "0123456789ABCDEF";
    digest.clear();
    for (unsigned i = 0; i < len; ++i) {
        digest += hex[md[i] >> 4];
        digest += hex[md[i] & 0xF];
    }
    return {};
}

error recreate_folder(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);  // removes links themselves, never what they point to
    if (ec) return os_error("remove", path, ec.value());
    if (::mkdir(path.c_str(), 0777) != 0) return os_error("mkdir", path, errno);
    return {};
}

bool folder_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

bool file_exists(const std::string& path) { return folder_exists(path); }

std::string file_mode_text(unsigned m) {
    std::string s;
    if (S_ISDIR(m)) s += 'd';
    if (S_ISLNK(m)) s += 'L';
    if (S_ISBLK(m) || S_ISCHR(m)) s += 'D';
    if (S_ISFIFO(m)) s += 'p';
    if (S_ISSOCK(m)) s += 'S';
    if (m & S_ISUID) s += 'u';
    if (m & S_ISGID) s += 'g';
    if (S_ISCHR(m)) s += 'c';
    if (m & S_ISVTX) s += 't';
    if (s.empty()) s += '-';
    const char* rwx = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i) s += (m & (1u << (8 - i))) ? rwx[i] : '-';
    return s;
}

error copy_file(const std::string& source, const std::string& destination) {
    struct stat src;
    if (::stat(source.c_str(), &src) != 0) return os_error("stat", source, errno);
    if (!S_ISREG(src.st_mode)) {
        return error("Cannot copy non-regular source file " + base_name(source) + " (\"" +
                     file_mode_text(src.st_mode) + "\")");
    }
    struct stat dst;
    if (::stat(destination.c_str(), &dst) != 0) {
        if (errno != ENOENT) return os_error("stat", destination, errno);
    } else {
        if (!S_ISREG(dst.st_mode)) {
            return error("Cannot copy to non-regular destination file " + base_name(destination) + " (\"" +
                         file_mode_text(dst.st_mode) + "\")");
        }
        if (dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) return {};
    }
    if (::link(source.c_str(), destination.c_str()) == 0) return {};
    return copy_file_content(source, destination);
}

error copy_file_content(const std::string& source, const std::string& destination) {
    fd_closer in{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) return os_error("open", source, errno);
    fd_closer out{::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
    if (out.fd < 0) return os_error("open", destination, errno);
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(in.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error("read", source, errno);
        }
        if (n == 0) break;
        if (auto e = write_all(out.fd, std::string_view(buf, static_cast<std::size_t>(n)), destination)) return e;
    }
    if (::fsync(out.fd) != 0) return os_error("sync", destination, errno);
    const int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0) return os_error("close", destination, errno);
    return {};
}

std::string expand_program_data_folder(std::string_view text) {
    // The folders the programs themselves use, so a settings text names the same places they do when
    // the variables are unset.
    static constexpr std::string_view data_word = "%ProgramData%";
    static constexpr std::string_view files_word = "%ProgramFiles%";
    std::string data, files;
    bool have_data = false, have_files = false;
    std::string out;
    std::size_t pos = 0;
    while (true) {
        const auto at_data = text.find(data_word, pos);
        const auto at_files = text.find(files_word, pos);
        const auto hit = std::min(at_data, at_files);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos));
        if (hit == at_data) {
            if (!have_data) data = platform::known_folder_path(platform::known_folder::program_data), have_data = true;
            out.append(data);
            pos = hit + data_word.size();
        } else {
            if (!have_files) files = platform::known_folder_path(platform::known_folder::program_files), have_files = true;
            out.append(files);
            pos = hit + files_word.size();
        }
    }
    out.append(text.substr(pos));
    return out;
}

std::vector<std::string> expand_program_data_folders(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    out.reserve(texts.size());
    for (const auto& t : texts) out.push_back(expand_program_data_folder(t));
    return out;
}

error read_whole_file(const std::string& path, std::string& out) {
    fd_closer f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return os_error("open", path, errno);
    out.clear();
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error("read", path, errno);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return {};
}

error flush_file(const std::string& path) {
    fd_closer f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return os_error("open", path, errno);
    if (::fsync(f.fd) != 0) return os_error("sync", path, errno);
    return {};
}

error flush_folder(const std::string& path) {
    fd_closer dir{::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd < 0) return os_error("open", path, errno);
    if (::fsync(dir.fd) != 0) return os_error("sync", path, errno);
    return {};
}

std::string folder_of(const std::string& path) {
    const auto parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

error replace_file(const std::string& from, const std::string& to) {
    if (auto e = flush_file(from)) return e;
    step(2);
    if (::rename(from.c_str(), to.c_str()) != 0) return os_error("rename", from + " " + to, errno);
    step(3);
    // The rename is durable only once the folder itself is flushed.
    return flush_folder(folder_of(to));
}

error write_file_atomic(const std::string& path, std::string_view bytes, unsigned mode) {
    const std::string temp = path + ".temp";
    // A link planted in the temporary file's place is never written through.
    fd_closer f{::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode)};
    if (f.fd < 0) return os_error("open", temp, errno);
    const auto failed = [&](error e) {
        ::unlink(temp.c_str());
        return e;
    };
    if (auto e = write_all(f.fd, bytes, temp)) return failed(std::move(e));
    step(1);
    if (::fsync(f.fd) != 0) return failed(os_error("sync", temp, errno));
    const int fd = f.fd;
    f.fd = -1;
    if (::close(fd) != 0) return failed(os_error("close", temp, errno));
    step(2);
    if (::rename(temp.c_str(), path.c_str()) != 0) return failed(os_error("rename", temp, errno));
    step(3);
    return flush_folder(folder_of(path));
}

error write_file(const std::string& path, std::string_view bytes, unsigned mode, bool sync) {
    fd_closer f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode)};
    if (f.fd < 0) return os_error("open", path, errno);
    if (auto e = write_all(f.fd, bytes, path)) return e;
    if (sync && ::fsync(f.fd) != 0) return os_error("sync", path, errno);
    const int fd = f.fd;
    f.fd = -1;
    if (::close(fd) != 0) return os_error("close", path, errno);
    return {};
}

}  // namespace utility
