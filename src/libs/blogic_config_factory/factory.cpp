#include "libs/blogic_config_factory/policy.hpp"

#include <filesystem>
#include <stdexcept>

#include <boost/json.hpp>

#include "include.core/utility/json/json.hpp"

namespace br::cfg {

namespace {

bool is_folder(const std::string& path) {
    std::error_code ec;
    const bool dir = std::filesystem::is_directory(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
        throw std::filesystem::filesystem_error("is_directory", path, ec);
    return dir;
}

bool iequals_ascii(const std::string& a, const char* b) {
    std::size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        auto up = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
        if (up(a[i]) != up(b[i])) return false;
    }
    return i == a.size() && b[i] == '\0';
}

}  // namespace

bool policy::is_default(const policy& p) { return iequals_ascii(p.name, "default"); }

std::vector<policy> factory::construct(const std::string& etc, const std::string& var) {
    if (!is_folder(etc)) throw std::runtime_error("br::cfg::factory::construct - etc files does not exist: " + etc);
    if (!is_folder(var)) throw std::runtime_error("br::cfg::factory::construct - var files does not exist: " + var);

    auto network = utility::json::load_object(etc + "/network.json");
    (void)network.at("client").as_object().at("enable_limits").as_bool();

    auto array = utility::json::load_array(etc + "/policies.json");
    std::vector<policy> list;
    for (const auto& element : array) {
        const auto& obj = element.as_object();
        policy p;
        p.name = std::string(obj.at("name").as_string());
        p.enabled = obj.at("enabled").as_bool();
        p.temp_dir = var + "/temp";
        if (p.name.empty()) throw std::runtime_error("cfg::policy_loader - name is empty");
        if (p.enabled) list.push_back(std::move(p));
    }
    if (list.empty()) throw std::runtime_error("br::cfg::policies_loader - no policies loaded");
    std::size_t defaults = 0;
    for (const auto& p : list) defaults += policy::is_default(p) ? 1 : 0;
    if (defaults != 1) throw std::runtime_error("br::cfg::policies_loader - one-and-only-one default policy must be present");
    return list;
}

}  // namespace br::cfg
