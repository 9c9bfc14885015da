#include "libs.core/cats/json.hpp"

#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <boost/json/value.hpp>
#include <spdlog/spdlog.h>

#include "include.core/cats/names.hpp"
#include "include.core/utility/text/text.hpp"
#include "libs.core/protocol/idna.hpp"

namespace fs = std::filesystem;

namespace cats::json {

namespace {

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && detail::is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && detail::is_blank(s.back())) s.remove_suffix(1);
    return s;
}

std::uint64_t load_categories_as_int64(const boost::json::array& names) {
    std::uint64_t mask = 0;
    for (const auto& value : names) {
        const auto name = trimmed(value.as_string());
        if (!name.empty()) mask |= cats::category_to_bit(name);
    }
    if (mask >> 56) throw std::runtime_error("load_categories_as_int64 - mapping failed");
    return mask;
}

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

engine::engine(const std::string& file, bool exact) : engine0(exact) {
    for (const auto& element : load_json_array(file)) {
        const auto& record = element.as_object();
        const auto& domain = record.at("domain").as_string();
        if (domain.empty()) continue;
        // Browsers send a name with non-ASCII letters as its A-labels.
        std::string name;
        if (!http::host_entry_to_ascii(std::string_view(domain.data(), domain.size()), name)) {
            spdlog::warn("category record domain '{}' in {} is not a valid host name and is skipped",
                         std::string_view(domain.data(), domain.size()), file);
            continue;
        }
        domains_[std::move(name)] = load_categories_as_int64(record.at("categories").as_array());
    }
}

std::uint64_t engine::find_domain(std::string_view name) const {
    const auto it = domains_.find(name);
    return it == domains_.end() ? 0 : it->second;
}

kernel::kernel(const std::string& folder) {
    for (const auto& entry : fs::directory_iterator(folder)) {
        const auto name = entry.path().filename().string();
        if (!ends_with(name, ".json") || name == "index.json") continue;
        // Links and anything but plain files are not category files.
        if (!entry.is_regular_file() || entry.is_symlink()) continue;
        engines_[name.substr(0, name.size() - 5)] = engine_factory(entry.path().string(), true);
    }
}

std::uint64_t kernel::detect_domain(std::string_view name) const { return detect_by_tld(engines_, name); }

std::shared_ptr<kernel> kernel_factory(const std::string& folder) {
    require_folder(folder);
    return std::make_shared<kernel>(folder);
}

std::shared_ptr<engine> engine_factory(const std::string& file, bool exact) {
    require_regular_file(file);
    return std::make_shared<engine>(file, exact);
}

}  // namespace cats::json
