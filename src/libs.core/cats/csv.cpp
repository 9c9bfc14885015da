#include "libs.core/cats/csv.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <boost/interprocess/file_mapping.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/json.hpp>

#include <sys/stat.h>

namespace fs = std::filesystem;
namespace bip = boost::interprocess;

namespace cats::csv {

namespace {

mapped_file map_file(const std::string& path) {
    std::error_code ec;
    const auto st = fs::status(path, ec);
    if (ec == std::errc::no_such_file_or_directory || (!ec && !fs::exists(st)))
        throw std::runtime_error("the " + path + " file does not exist or is not accessible");
    if (ec) throw fs::filesystem_error("status", path, ec);
    mapped_file f;
    f.path = path;
    // Opened read-only; others may still read, write or delete the file.
    f.mapping = std::make_shared<bip::file_mapping>(path.c_str(), bip::read_only);
    struct stat opened {};
    if (::fstat(f.mapping->get_mapping_handle().handle, &opened) != 0)
        throw fs::filesystem_error("fstat", path, std::error_code(errno, std::generic_category()));
    // Zero bytes cannot be mapped: such a file is an empty table.
    if (opened.st_size > 0) f.view = std::make_shared<bip::mapped_region>(*f.mapping, bip::read_only);
    return f;
}

// The mask field as a signed decimal: leading blanks and one sign, then digits up to the first other
// character; the rest of the field does not count.
std::int64_t read_mask(std::string_view field) {
    std::size_t i = 0;
    while (i < field.size() && detail::is_blank(field[i])) ++i;
    bool negative = false;
    if (i < field.size() && (field[i] == '+' || field[i] == '-')) negative = field[i++] == '-';
    const char* first = field.data() + i;
    const char* last = field.data() + field.size();
    if (first == last || *first < '0' || *first > '9') throw std::invalid_argument("stoll");
    // Read as unsigned so that the most negative value still fits.
    std::uint64_t magnitude = 0;
    const auto r = std::from_chars(first, last, magnitude);
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    if (r.ec == std::errc::result_out_of_range || magnitude > limit) throw std::out_of_range("stoll");
    return negative ? static_cast<std::int64_t>(~magnitude + 1) : static_cast<std::int64_t>(magnitude);
}

bool plain_stem(const std::string& name) {
    if (name == "." || name == "..") return false;
    return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string::npos;
}

}  // namespace

std::string_view mapped_file::bytes() const {
    if (!view) return {};
    return {static_cast<const char*>(view->get_address()), view->get_size()};
}

engine::engine(mapped_file file, bool exact) : engine0(exact), file_(std::move(file)) { build_index(file_.bytes()); }

void engine::build_index(std::string_view view) {
    // Room for every line up front, so the index is never copied while it grows.
    std::size_t lines = 1;
    for (const char* p = view.data(), *end = view.data() + view.size();
         (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) != nullptr; ++p)
        ++lines;
    index_.reserve(view.empty() ? 0 : lines);
    std::size_t from = 0;
    while (from < view.size()) {
        const auto lf = view.find('\n', from);
        const std::size_t end = lf == std::string_view::npos ? view.size() : lf;
        std::string_view line = view.substr(from, end - from);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) parse_row(line);
        if (lf == std::string_view::npos) break;
        from = lf + 1;
    }
}

void engine::parse_row(std::string_view line) {
    const auto comma = line.find(',');
    if (comma == std::string_view::npos || line.find(',', comma + 1) != std::string_view::npos) return;
    const std::string_view domain = line.substr(0, comma);
    if (domain == "name") return;  // the header
    index_.push_back({read_mask(line.substr(comma + 1)), domain.data(), domain.size()});
}

std::uint64_t engine::find_domain(std::string_view name) const {
    const auto it = std::lower_bound(index_.begin(), index_.end(), name,
                                     [](const index_entry& e, std::string_view n) { return domain_less(e.name(), n); });
    // The first of equal rows is the first in file order.
    if (it == index_.end() || it->name() != name) return 0;
    return static_cast<std::uint64_t>(it->mask);
}

std::shared_ptr<engine> engine_factory(const std::string& file, bool exact) {
    require_regular_file(file);
    return std::make_shared<engine>(map_file(file), exact);
}

kernel::kernel(const std::string& folder) {
    const auto index = load_json_object((fs::path(folder) / "index.json").string());
    const auto& module = index.at("module").as_string();
    const auto& format = index.at("format").as_string();
    if (module != "cats")
        throw std::runtime_error("index file of database folder at " + folder + " is invalid, module must be 'cats'");
    if (format != "csv")
        throw std::runtime_error("index file of database folder at " + folder + " is invalid, format must be 'csv'");
    for (const auto& element : index.at("files").as_array()) {
        const std::string name(element.as_object().at("name").as_string());
        if (name.empty()) continue;
        if (!plain_stem(name))
            throw std::runtime_error("index file of database folder at " + folder + " is invalid, bad file name '" +
                                     name + "'");
        engines_[name] = engine_factory((fs::path(folder) / (name + ".csv")).string(), true);
    }
}

std::uint64_t kernel::detect_domain(std::string_view name) const {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return 0;
    const auto it = engines_.find(name.substr(dot + 1));
    return it == engines_.end() ? 0 : it->second->detect(name);
}

std::shared_ptr<kernel> kernel_factory(const std::string& folder) {
    require_folder(folder);
    return std::make_shared<kernel>(folder);
}

}  // namespace cats::csv
