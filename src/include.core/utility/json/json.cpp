#include "include.core/utility/json/json.hpp"

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include <boost/json/parse.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>

#include "include.core/utility/json/place.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Reads a regular file in chunks, handing each to `take` until it returns false or the file ends.
// Anything else is refused before a byte is read: a FIFO would block start-up and a device such as
// /dev/zero never ends. Opened without blocking, so a FIFO cannot hang the open either; the type is
// checked on the open descriptor, so nothing can be swapped in between.
template <typename Take>
bool read_regular(const std::string& path, Take take) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char buf[65536];
    while (ok) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (n == 0 || !take(buf, static_cast<std::size_t>(n))) break;
    }
    ::close(fd);
    return ok;
}

// Reads in text mode (a CR LF pair becomes one LF, as on the platform this format comes from) and
// reports whether the file could be read. Reading stops once the limit is passed, so the caller can
// refuse an oversized file without holding all of it.
bool read_all(const std::string& path, std::string& out, std::size_t limit) {
    out.clear();
    bool pending_cr = false;
    const bool ok = read_regular(path, [&](const char* buf, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            const char c = buf[i];
            if (pending_cr) {
                pending_cr = false;
                if (c != '\n') out.push_back('\r');
            }
            if (c == '\r') {
                pending_cr = true;
                continue;
            }
            out.push_back(c);
        }
        return out.size() <= limit;
    });
    if (pending_cr) out.push_back('\r');
    return ok;
}

}  // namespace

namespace utility::json {

bool read_regular_file(const std::string& path, std::string& out, std::size_t limit) {
    out.clear();
    return read_regular(path, [&](const char* buf, std::size_t n) {
        out.append(buf, n);
        return out.size() <= limit;
    });
}

std::string read_contents(const std::string& path) {
    std::string text;
    if (!read_all(path, text, max_contents))
        throw std::runtime_error("utility::json::read_contents - file not found at " + path);
    if (text.size() > max_contents)
        throw std::runtime_error("utility::json::read_contents - file is bigger than 10MB");
    return text;
}

namespace {

boost::json::parse_options strict_options(std::size_t max_depth) {
    boost::json::parse_options options;  // no comments, no trailing commas, strict UTF-8
    options.max_depth = max_depth;
    return options;
}

}  // namespace

boost::json::value parse_text(std::string_view text, boost::system::error_code& ec, std::size_t max_depth) {
    return boost::json::parse(boost::json::string_view(text.data(), text.size()), ec, {}, strict_options(max_depth));
}

boost::json::value parse_text(std::string_view text) {
    return boost::json::parse(boost::json::string_view(text.data(), text.size()), {},
                              strict_options(default_max_depth));
}

std::string syntax_fault(std::string_view text, std::size_t max_depth) {
    boost::json::stream_parser parser({}, strict_options(max_depth));
    boost::system::error_code ec;
    std::size_t at = parser.write(text.data(), text.size(), ec);
    if (!ec) {
        // A text that ends too soon is at fault where it ends.
        parser.finish(ec);
        at = text.size();
    }
    at = std::min(at, text.size());
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < at; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++line;
            column = 1;
        } else if ((c & 0xC0) != 0x80) {
            ++column;  // a character, not each byte of one
        }
    }
    return "at line " + std::to_string(line) + ", column " + std::to_string(column) + ": " +
           (ec ? ec.message() : std::string("not JSON"));
}

boost::json::value read_file(const std::string& path) {
    auto text = read_contents(path);
    boost::json::error_code ec;
    auto value = parse_text(text, ec);
    if (ec)
        throw_at(path + " " + syntax_fault(text),
                 std::runtime_error("utility::json::read_file - cannot parse contents as json, file: " + path));
    return value;
}

boost::json::object load_object(const std::string& path) {
    return std::move(read_file(path).as_object());
}

boost::json::array load_array(const std::string& path) {
    return std::move(read_file(path).as_array());
}

}  // namespace utility::json

std::string load_file(const std::filesystem::path& path) {
    const std::string narrow = path.string();
    std::string text;
    if (!read_all(narrow, text, utility::json::max_contents)) throw std::runtime_error("load_file - file not found at " + narrow);
    if (text.size() > utility::json::max_contents) throw std::runtime_error("load_file - file is bigger than 10MB");
    if (text.empty()) throw std::runtime_error("load_macro - empty file:" + narrow);
    return text;
}
