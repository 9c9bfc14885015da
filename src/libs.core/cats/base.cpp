#include "libs.core/cats/base.hpp"

#include <filesystem>
#include <limits>
#include <stdexcept>
#include <system_error>

#include <boost/json/value.hpp>

#include "include.core/utility/json/json.hpp"

namespace fs = std::filesystem;

namespace cats {

std::uint64_t kernel0::detect(std::string_view host) const {
    if (host.empty()) return 0;
    return walk_candidates(host, [this](std::string_view name) { return detect_domain(name); });
}

std::uint64_t engine0::detect(std::string_view name) const {
    if (name.empty()) return 0;
    if (exact_) return find_domain(name);
    return walk_candidates(name, [this](std::string_view candidate) { return find_domain(candidate); });
}

std::vector<std::string> split_labels(std::string_view host) {
    std::vector<std::string> labels;
    std::size_t from = 0;
    for (;;) {
        const auto dot = host.find('.', from);
        std::string_view piece = host.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from);
        while (!piece.empty() && detail::is_blank(piece.front())) piece.remove_prefix(1);
        while (!piece.empty() && detail::is_blank(piece.back())) piece.remove_suffix(1);
        if (!piece.empty()) labels.emplace_back(piece);
        if (dot == std::string_view::npos) break;
        from = dot + 1;
    }
    return labels;
}

std::vector<std::string> domain_candidates(std::string_view host) {
    std::vector<std::string> out;
    walk_candidates(host, [&out](std::string_view name) -> std::uint64_t {
        out.emplace_back(name);
        return 0;
    });
    return out;
}

namespace detail {

std::string normalized_host(std::string_view host) {
    const auto labels = split_labels(host);
    std::string out;
    for (const auto& label : labels) {
        if (!out.empty()) out += '.';
        out += label;
    }
    return out;
}

}  // namespace detail

boost::json::value load_json(const std::string& path) {
    std::string text;
    // Category files are data, not configuration: no size limit beyond what the file holds.
    if (!utility::json::read_regular_file(path, text, std::numeric_limits<std::size_t>::max()))
        throw std::runtime_error("cats::csv - file not found at " + path);
    boost::json::error_code ec;
    auto value = utility::json::parse_text(text, ec);
    if (ec)
        throw std::runtime_error("load_json - cannot parse contents as json, file: " + path + ", error: " + ec.message());
    return value;
}

boost::json::object load_json_object(const std::string& path) { return std::move(load_json(path).as_object()); }

boost::json::array load_json_array(const std::string& path) { return std::move(load_json(path).as_array()); }

void require_folder(const std::string& path) {
    std::error_code ec;
    const auto st = fs::status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
        throw fs::filesystem_error("status", path, ec);
    if (!fs::is_directory(st)) throw std::runtime_error("the passed in path is not a folder:" + path);
}

void require_regular_file(const std::string& path) {
    std::error_code ec;
    const auto st = fs::symlink_status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
        throw fs::filesystem_error("status", path, ec);
    if (!fs::is_regular_file(st)) throw std::runtime_error("the passed in path is not a regular file:" + path);
}

}  // namespace cats
