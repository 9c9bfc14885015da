#include "include.core/utility/json/json.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include <boost/json.hpp>

namespace {

// Reads in text mode (a CR LF pair becomes one LF, as on the platform this format comes from) and
// reports whether the stream opened. Reading stops once the limit is passed, so the caller can refuse
// an oversized file without holding all of it.
bool read_all(const std::string& path, std::string& out, std::size_t limit) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return false;  // a folder opens as a stream on Linux
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in) return false;
    out.clear();
    char buf[65536];
    bool pending_cr = false;
    while (out.size() <= limit) {
        in.read(buf, sizeof buf);
        const auto n = static_cast<std::size_t>(in.gcount());
        if (n == 0) break;
        for (std::size_t i = 0; i < n; ++i) {
            const char c = buf[i];
            if (pending_cr) {
                pending_cr = false;
                if (c != '\n') out.push_back('\r');
            }
            if (c == '\r') { pending_cr = true; continue; }
            out.push_back(c);
        }
    }
    if (pending_cr) out.push_back('\r');
    return true;
}

}  // namespace

namespace utility::json {

std::string read_contents(const std::string& path) {
    std::string text;
    if (!read_all(path, text, max_contents))
        throw std::runtime_error("utility::json::read_contents - file not found at " + path);
    if (text.size() > max_contents)
        throw std::runtime_error("utility::json::read_contents - file is bigger than 10MB");
    return text;
}

boost::json::value read_file(const std::string& path) {
    auto text = read_contents(path);
    boost::json::error_code ec;
    // Default options: depth 32, no comments, no trailing commas, strict UTF-8.
    auto value = boost::json::parse(text, ec);
    if (ec) throw std::runtime_error("utility::json::read_file - cannot parse contents as json, file: " + path);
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
