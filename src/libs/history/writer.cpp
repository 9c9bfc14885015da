#include "libs/history/writer.hpp"

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace history {

namespace {

// Lines of one date are appended with one write call of at most this many bytes (or one longer
// line). The gathering buffer stays at about this size: a burst of lines costs more write calls,
// not a buffer sized by the burst that would stay with the process after it.
constexpr std::size_t chunk_bytes = 64 << 10;
// Room a single very long line left in the buffer is given back once it is written.
constexpr std::size_t kept_buffer_bytes = 4 * chunk_bytes;

bool same_date(const local_time& a, const local_time& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day;
}

class file {
public:
    explicit file(const std::filesystem::path& path)
        : fd_(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644)) {
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + path.string());
    }
    ~file() { ::close(fd_); }
    file(const file&) = delete;
    file& operator=(const file&) = delete;

    // Bytes written before a failure are reported through `done` even when it throws.
    void write_all(const char* data, std::size_t size, std::size_t& done) {
        done = 0;
        while (done < size) {
            const ssize_t n = ::write(fd_, data + done, size - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw std::system_error(errno, std::generic_category(), "write");
            }
            if (n == 0) throw std::system_error(EIO, std::generic_category(), "write");
            done += static_cast<std::size_t>(n);
        }
    }

private:
    int fd_;
};

}  // namespace

writer::writer(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    if (!std::filesystem::is_directory(folder_, ec))
        throw std::runtime_error("access logs folder '" + folder_.string() + "' does not exist or is not accessible");
}

void writer::write_lines(std::deque<record>& pending, std::vector<std::string>* spent) {
    const auto pop = [&pending, spent] {
        if (spent != nullptr) {
            pending.front().line.clear();
            spent->push_back(std::move(pending.front().line));
        }
        pending.pop_front();
    };
    while (!pending.empty()) {
        const local_time date = pending.front().time;
        file out(folder_ / access_log_file_name(date));
        while (!pending.empty() && same_date(pending.front().time, date)) {
            // A text of half a chunk or more goes out as it is; smaller ones of this date are gathered
            // into one append.
            const record& front = pending.front();
            const bool alone = front.line.size() - front.written >= chunk_bytes / 2;
            std::size_t count = 1;
            if (!alone) {
                buffer_.clear();
                count = 0;
                for (auto it = pending.begin(); it != pending.end() && same_date(it->time, date); ++it) {
                    if (count > 0 && buffer_.size() + it->line.size() > chunk_bytes) break;
                    buffer_.append(it->line, it->written, std::string::npos);
                    ++count;
                }
            }
            const char* data = alone ? front.line.data() + front.written : buffer_.data();
            const std::size_t size = alone ? front.line.size() - front.written : buffer_.size();
            std::size_t done = 0;
            try {
                out.write_all(data, size, done);
            } catch (...) {
                // Drop the texts wholly written; remember how much of the next one is in the file,
                // so a retry completes it instead of writing its start twice.
                while (!pending.empty() && done >= pending.front().line.size() - pending.front().written) {
                    done -= pending.front().line.size() - pending.front().written;
                    pop();
                }
                if (!pending.empty()) pending.front().written += done;
                throw;
            }
            for (std::size_t i = 0; i < count; ++i) pop();
        }
    }
    if (buffer_.capacity() > kept_buffer_bytes) std::string().swap(buffer_);
}

}  // namespace history
