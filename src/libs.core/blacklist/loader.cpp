#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include "libs.core/blacklist/blacklist.hpp"

namespace blacklist {

namespace {

[[noreturn]] void invalid_magic() { throw std::runtime_error("Invalid magic file format"); }

}  // namespace

struct loader::file {
    int fd = -1;
    std::uint64_t size = 0;
    // Found by the first pass: where the digest table starts and how many digests it holds.
    std::uint64_t digests_at = 0;
    std::uint32_t digest_count = 0;

    ~file() {
        if (fd >= 0) ::close(fd);
    }

    // Exactly n bytes at `offset`, or the file ended early (which is a malformed file).
    void read_at(std::uint64_t offset, void* out, std::size_t n) const {
        auto* p = static_cast<unsigned char*>(out);
        while (n > 0) {
            const auto got = ::pread(fd, p, n, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) invalid_magic();
            p += got;
            n -= static_cast<std::size_t>(got);
            offset += static_cast<std::uint64_t>(got);
        }
    }
};

loader::loader(const std::set<std::string>& paths) {
    for (const auto& path : paths) {
        auto f = std::make_unique<file>();
        // Non-blocking, so that a FIFO put in the list's place cannot hang the build; only regular files
        // hold a list.
        f->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        struct stat st {};
        if (f->fd < 0 || ::fstat(f->fd, &st) != 0 || !S_ISREG(st.st_mode))
            throw std::runtime_error("blacklist loader can not file " + path);
        f->size = static_cast<std::uint64_t>(st.st_size);
        files_.push_back(std::move(f));
    }
}

loader::~loader() = default;

void loader::load_digests(digest_table& out) {
    // Pass 1: headers and length tables. Every count is held against the size of its file before
    // anything is read or reserved for it, so a header cannot make the reader allocate what the file
    // does not hold.
    std::uint64_t total = 0;
    for (auto& f : files_) {
        unsigned char header[format::header_size];
        f->read_at(0, header, sizeof header);
        if (std::memcmp(header, format::magic.data(), format::magic.size()) != 0) invalid_magic();
        if (format::read_u64(header + format::version_offset) != format::version) invalid_magic();

        std::uint64_t room = f->size - format::header_size;
        const auto length_count = static_cast<std::int64_t>(format::read_u64(header + format::length_count_offset));
        std::uint64_t lengths_size = 0;
        if (length_count > 0) {
            if (static_cast<std::uint64_t>(length_count) > room / 4) invalid_magic();
            lengths_size = static_cast<std::uint64_t>(length_count) * 4;
        }
        room -= lengths_size;
        std::vector<unsigned char> table(lengths_size);
        if (lengths_size > 0) f->read_at(format::header_size, table.data(), table.size());
        std::set<std::int32_t> lengths;
        for (std::size_t i = 0; i < table.size(); i += 4)
            lengths.insert(static_cast<std::int32_t>(format::read_u32(table.data() + i)));
        if (!lengths.empty() && (*lengths.begin() < format::min_length || *lengths.rbegin() > format::max_length))
            throw std::runtime_error("Invalid file format length");

        const auto count = static_cast<std::int32_t>(format::read_u32(header + format::digest_count_offset));
        if (count < 0) invalid_magic();
        if (room < format::trailer_size || static_cast<std::uint64_t>(count) > (room - format::trailer_size) / 32)
            invalid_magic();
        f->digests_at = format::header_size + lengths_size;
        f->digest_count = static_cast<std::uint32_t>(count);
        lengths_.insert(lengths.begin(), lengths.end());
        total += f->digest_count;
    }

    out.clear();
    out.reserve(total);

    // Pass 2: digest tables and trailers, merged in memcmp order.
    for (auto& f : files_) {
        digest_table table(f->digest_count);
        if (!table.empty()) f->read_at(f->digests_at, table.data(), table.size() * sizeof(digest));
        digest trailer;
        f->read_at(f->digests_at + table.size() * sizeof(digest), trailer.data(), trailer.size());
        if (trailer != format::magic) invalid_magic();
        if (out.empty()) {
            out = std::move(table);
        } else {
            digest_table merged;
            merged.reserve(total);
            std::merge(out.begin(), out.end(), table.begin(), table.end(), std::back_inserter(merged));
            out = std::move(merged);
        }
    }

    if (out.empty()) throw std::runtime_error("Black list cannot be empty");
    // The files promise ascending tables, and every search relies on it; a table out of order is put in
    // order here rather than searched wrongly.
    if (!std::is_sorted(out.begin(), out.end())) std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
}

void loader::copy_lengths(std::set<std::int32_t>& out) const { out = lengths_; }

std::shared_ptr<iloader> loader_factory::construct(const std::set<std::string>& paths) {
    return std::make_shared<loader>(paths);
}

}  // namespace blacklist
