#include "libs.core/app/loader.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <boost/json/value.hpp>

#include "include.core/utility/json/json.hpp"
#include "include.core/utility/json/place.hpp"
#include "include.core/utility/json/required.hpp"
#include "include.core/utility/text/text.hpp"

namespace app {

namespace {

namespace fs = std::filesystem;
namespace json = utility::json;

// The file-system status; "not there" is an answer, any other failure of the test is thrown.
fs::file_status status_of(const std::string& path) {
    std::error_code ec;
    const auto st = fs::status(path, ec);
    if (ec && st.type() != fs::file_type::not_found) throw fs::filesystem_error("status", path, ec);
    return st;
}

void check_folder(const std::string& path, const char* owner) {
    if (!fs::is_directory(status_of(path)))
        throw std::runtime_error(std::string(owner) + " - path to app list folder is not valid " + path);
}

std::vector<std::string> trimmed_strings(const boost::json::object& o, std::string_view key) {
    std::vector<std::string> out;
    const auto& items = json::get_array(o, key);
    out.reserve(items.size());
    for (const auto& v : items) out.push_back(utility::text::trim(json::as_string(v, "an element of \"" + std::string(key) + "\"")));
    return out;
}

std::uint32_t priority_of(const boost::json::object& o) {
    boost::system::error_code ec;
    const auto& v = json::at(o, "priority");
    const auto n = v.to_number<std::uint32_t>(ec);
    if (ec) json::refuse(v, "json - key \"priority\" must be an unsigned integer within 32 bits");
    return n;
}

}  // namespace

std::string load_file(const std::string& path) {
    if (!fs::is_regular_file(status_of(path))) throw std::runtime_error("app::loader - path file is not valid " + path);
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in) throw std::runtime_error("app::load_file - cannot open file " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

single_loader::single_loader(const std::string& folder) {
    check_folder(folder, "app::single_loader");
    fs::path named(folder);
    if (!named.has_filename()) named = named.parent_path();  // "<folder>/" names the same list
    list_ = named.stem().string();
    const auto path = (fs::path(folder) / "apps.json").string();
    const auto text = load_file(path);
    boost::json::error_code ec;
    auto doc = utility::json::parse_text(text, ec);
    if (ec) throw std::runtime_error("app::single_loader - cannot parse contents as json, file: " + path);
    items_ = std::make_unique<boost::json::array>(std::move(json::as_array(doc, "the application list " + path)));
}

single_loader::~single_loader() = default;

bool single_loader::next(definition& out) {
    if (position_ >= items_->size()) return false;
    const auto& o = json::as_object((*items_)[position_++], "an application definition");
    definition d;
    d.list = list_;
    d.id = json::get_string(o, "id");
    d.priority = priority_of(o);
    d.name = json::get_string(o, "name");
    d.description = json::get_string(o, "description");
    d.url = json::get_string(o, "url");
    const auto& detection = json::get_object(o, "detection");
    d.detection.domains = trimmed_strings(detection, "domains");
    d.detection.networks = trimmed_strings(detection, "networks");
    const auto& contents = json::get_object(detection, "contents");
    d.detection.contents.method = trimmed_strings(contents, "method");
    d.detection.contents.content_type = trimmed_strings(contents, "content_type");
    d.detection.contents.cookie = trimmed_strings(contents, "cookie");
    d.detection.contents.user_agent = trimmed_strings(contents, "user-agent");
    out = std::move(d);
    return true;
}

multi_loader::multi_loader(const std::set<std::string>& folders) {
    for (const auto& folder : folders) check_folder(folder, "app::loader1");
    for (const auto& folder : folders) loaders_.push_back(std::make_unique<single_loader>(folder));
}

bool multi_loader::next(definition& out) {
    while (current_ < loaders_.size()) {
        if (loaders_[current_]->next(out)) return true;
        loaders_[current_++].reset();  // its parsed list is no longer needed
    }
    return false;
}

std::shared_ptr<loader> multi_loader_factory::construct(const std::set<std::string>& folders) {
    return std::make_shared<multi_loader>(folders);
}

}  // namespace app
