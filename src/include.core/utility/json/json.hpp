#pragma once
// Reading of configuration files: whole files with a size limit, parsed as JSON.
#include <filesystem>
#include <string>

#include <boost/json/fwd.hpp>

namespace utility::json {

// Larger files are refused: configuration is never this big, and reading stays bounded.
inline constexpr std::size_t max_contents = 10485760;

std::string read_contents(const std::string& path);
boost::json::value read_file(const std::string& path);
boost::json::object load_object(const std::string& path);
boost::json::array load_array(const std::string& path);

}  // namespace utility::json

// Reader of the text templates of the network settings.
std::string load_file(const std::filesystem::path& path);
