#pragma once
// A valid installation in a temporary folder: network.json, auth.json, decrypt.json, the bypass templates
// and the certificate files. Tests change one thing, write it out and run the loaders over it.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "libs/kernel_app/folders.hpp"
#include "libs/kernel_app/server/loaders.hpp"

namespace test_settings {

// Secrets of the fixture; no error text or log line may carry them.
// In the stored digest form, so an installation that is not about passwords loads without a warning.
inline constexpr const char* user_password =
    "dXNlci1zZWNyZXQtWHE3AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";
inline constexpr const char* bind_password = "bind-secret-Zr4";

struct installation {
    installation();
    ~installation();
    installation(const installation&) = delete;
    installation& operator=(const installation&) = delete;

    // Writes the JSON objects and every file that holds a value; a file set to nullopt is not written.
    void write() const;

    // The loaders in the order the application object runs them.
    network::server_config load_all() const;

    std::filesystem::path root;
    br::folders folders;
    boost::json::object network;
    boost::json::object auth;
    boost::json::object decrypt;
    std::map<std::string, std::optional<std::string>> files;  // relative to etc, besides the three JSON files
    std::map<std::string, std::optional<std::string>> json_text;  // replaces a JSON file's text ("network.json", ...)
};

// The fixture's PEM texts that must never leak into an error text or a log line.
std::string secret_marker_of(const std::string& pem);

}  // namespace test_settings
