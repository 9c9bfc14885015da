#pragma once
// The JSON reader of the tree, and the reading of configuration files: whole files with a size
// limit, parsed as JSON.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace boost::system { class error_code; }

namespace utility::json {

// How deep a document may nest unless its reader says otherwise.
inline constexpr std::size_t default_max_depth = 32;

// A whole text as strict JSON: RFC 8259 in valid UTF-8, no comments, no trailing commas, nested at
// most `max_depth` deep. A text that is not such gives a null value and the parser's error in `ec`.
boost::json::value parse_text(std::string_view text, boost::system::error_code& ec,
                              std::size_t max_depth = default_max_depth);
// The same, throwing the parser's error as boost::system::system_error.
boost::json::value parse_text(std::string_view text);
// Where a text that parse_text refuses goes wrong: "at line L, column C: <the parser's error>".
std::string syntax_fault(std::string_view text, std::size_t max_depth = default_max_depth);

// Larger files are refused: configuration is never this big, and reading stays bounded.
inline constexpr std::size_t max_contents = 10485760;

// Reads a regular file whole, in binary; a device, FIFO or folder is refused (false), as is a file
// that cannot be opened or read. Reading stops once more than `limit` bytes are held, so an oversized
// file shows as out.size() > limit without being read to its end.
bool read_regular_file(const std::string& path, std::string& out, std::size_t limit = max_contents);

// The readers below read regular files only; anything else reads as "file not found".
std::string read_contents(const std::string& path);
boost::json::value read_file(const std::string& path);
boost::json::object load_object(const std::string& path);
boost::json::array load_array(const std::string& path);

}  // namespace utility::json

// Reader of the text templates of the network settings.
std::string load_file(const std::filesystem::path& path);
