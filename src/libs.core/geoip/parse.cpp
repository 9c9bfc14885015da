#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "libs.core/geoip/geoip.hpp"

namespace geoip {

namespace {

bool trimmed(char c) { return c == '"' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && trimmed(s.front())) s.remove_prefix(1);
    while (!s.empty() && trimmed(s.back())) s.remove_suffix(1);
    return s;
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The leading run of decimal digits (after white space); what follows it is ignored.
std::uint32_t to_u32(std::string_view field) {
    std::size_t i = 0;
    while (i < field.size() && space(field[i])) ++i;
    if (i == field.size() || field[i] < '0' || field[i] > '9') throw std::invalid_argument("invalid stoul argument");
    std::uint64_t n = 0;
    for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i) {
        n = n * 10 + static_cast<unsigned>(field[i] - '0');
        if (n > UINT32_MAX) throw std::out_of_range("stoul argument out of range");
    }
    return static_cast<std::uint32_t>(n);
}

utility::ip::address_v6 from_u128(unsigned __int128 n) {
    utility::ip::address_v6::bytes_type bytes{};
    for (int i = 15; i >= 0; --i) {
        bytes[static_cast<std::size_t>(i)] = static_cast<unsigned char>(n & 0xFF);
        n >>= 8;
    }
    return utility::ip::address_v6(bytes, 0);
}

// The three fields every table line starts with; false for a line passed over. `convert` turns a
// trimmed number field into an address and throws when it cannot.
template <typename Row, typename Convert>
bool parse_line(std::string_view line, Row& out, Convert convert) {
    if (line.empty()) return false;
    const auto first = line.find(',');
    if (first == std::string_view::npos) return false;
    auto start = convert(trim(line.substr(0, first)));
    if (first + 1 == line.size()) return false;
    const auto second = line.find(',', first + 1);
    if (second == std::string_view::npos) return false;
    auto end = convert(trim(line.substr(first + 1, second - first - 1)));
    if (second + 1 == line.size()) return false;
    const auto third = line.find(',', second + 1);
    if (third == std::string_view::npos) return false;
    out.start = start;
    out.end = end;
    out.country.assign(trim(line.substr(second + 1, third - second - 1)));
    return true;
}

// Reads a table file line by line (LF ends a line, a CR before it is dropped; a last line without LF
// counts) and hands each line to `take`.
template <typename Take>
void read_lines(const std::string& path, const char* name, Take take) {
    const auto unreadable = [&] {
        return std::runtime_error(std::string("geoip::factory::get_engine - ") + name + " does not exist or not accessible");
    };
    // Non-blocking open: a FIFO in the table's place must not hang the build. Only a regular file holds
    // a table.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw unreadable();
    struct closer {
        int fd;
        ~closer() { ::close(fd); }
    } close_it{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) throw unreadable();

    std::string buffer;
    std::size_t begin = 0;  // first byte of buffer not yet handed over
    constexpr std::size_t chunk = 1 << 20;
    for (;;) {
        const std::size_t kept = buffer.size() - begin;
        buffer.erase(0, begin);
        begin = 0;
        buffer.resize(kept + chunk);
        ssize_t got;
        do got = ::read(fd, buffer.data() + kept, chunk);
        while (got < 0 && errno == EINTR);
        if (got < 0) throw unreadable();
        buffer.resize(kept + static_cast<std::size_t>(got));
        if (got == 0) break;
        for (;;) {
            const auto lf = buffer.find('\n', begin);
            if (lf == std::string::npos) break;
            std::string_view line(buffer.data() + begin, lf - begin);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            take(line);
            begin = lf + 1;
        }
    }
    if (begin < buffer.size()) {
        std::string_view line(buffer.data() + begin, buffer.size() - begin);
        if (line.back() == '\r') line.remove_suffix(1);
        take(line);
    }
}

}  // namespace

utility::ip::address_v6 decimal_to_v6(std::string_view field) {
    if (field.empty()) throw std::invalid_argument("Empty ipv6 addresses are not supported");
    for (char c : field)
        if (c < '0' || c > '9') throw std::invalid_argument("Only digits 0-9 are expected to be present in ipv6 address");
    constexpr unsigned __int128 max = ~static_cast<unsigned __int128>(0);
    constexpr unsigned __int128 tenth = max / 10;
    constexpr unsigned last_digit = static_cast<unsigned>(max % 10);
    unsigned __int128 n = 0;
    for (char c : field) {
        const unsigned d = static_cast<unsigned>(c - '0');
        if (n > tenth || (n == tenth && d > last_digit)) throw std::out_of_range("ipv6 address is out of range");
        n = n * 10 + d;
    }
    return from_u128(n);
}

bool parse_line4(std::string_view line, range4& out) {
    return parse_line(line, out, [](std::string_view f) { return utility::ip::address_v4(to_u32(f)); });
}

bool parse_line6(std::string_view line, range6& out) { return parse_line(line, out, decimal_to_v6); }

rows4 load_db4(const std::string& path) {
    rows4 rows;
    range4 row;
    read_lines(path, "db4", [&](std::string_view line) {
        if (parse_line4(line, row)) rows.push_back(row);
    });
    return rows;
}

rows6 load_db6(const std::string& path) {
    rows6 rows;
    range6 row;
    read_lines(path, "db6", [&](std::string_view line) {
        if (parse_line6(line, row)) rows.push_back(row);
    });
    return rows;
}

}  // namespace geoip
