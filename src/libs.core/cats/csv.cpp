#include "libs.core/cats/csv.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/file_mapping.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/json/value.hpp>

#include <sys/mman.h>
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
    // A file that is there but cannot be opened or mapped (no read permission, a file system without
    // mappings) is reported as inaccessible, not with the bare system text, which names no file.
    const auto inaccessible = [&path] {
        return std::runtime_error("the " + path + " file does not exist or is not accessible");
    };
    // Opened read-only; others may still read, write or delete the file.
    try {
        f.mapping = std::make_shared<bip::file_mapping>(path.c_str(), bip::read_only);
    } catch (const bip::interprocess_exception&) {
        throw inaccessible();
    }
    struct stat opened {};
    if (::fstat(f.mapping->get_mapping_handle().handle, &opened) != 0)
        throw fs::filesystem_error("fstat", path, std::error_code(errno, std::generic_category()));
    // Zero bytes cannot be mapped: such a file is an empty table.
    if (opened.st_size > 0) {
        try {
            f.view = std::make_shared<bip::mapped_region>(*f.mapping, bip::read_only);
        } catch (const bip::interprocess_exception&) {
            throw inaccessible();
        }
        // The index reads every page at once: fault them in with one call where the system can
        // (a hint only, so a refusal changes nothing).
#ifdef MADV_POPULATE_READ
        if (::madvise(f.view->get_address(), f.view->get_size(), MADV_POPULATE_READ) != 0)
#endif
            f.view->advise(bip::mapped_region::advice_willneed);
    }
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

// The leading bytes of a name as one number that orders like the bytes themselves.
std::uint64_t key_of(std::string_view s) {
    std::uint64_t k = 0;
    const std::size_t n = std::min<std::size_t>(8, s.size());
    for (std::size_t i = 0; i < n; ++i) k |= std::uint64_t{static_cast<unsigned char>(s[i])} << (56 - 8 * i);
    return k;
}

constexpr std::size_t max_length = 0xFFFFFF;
constexpr std::uint64_t max_offset = std::uint64_t{1} << 40;

}  // namespace

std::string_view mapped_file::bytes() const {
    if (!view) return {};
    return {static_cast<const char*>(view->get_address()), view->get_size()};
}

engine::engine(mapped_file file, bool exact) : engine0(exact), file_(std::move(file)) {
    base_ = file_.bytes().data();
    build_index(file_.bytes());
}

void engine::build_index(std::string_view view) {
    if (view.size() >= max_offset) throw std::runtime_error("the " + file_.path + " file is too large to be indexed");
    // Room for every line up front, so the index is never copied while it grows.
    const auto lines = static_cast<std::size_t>(std::count(view.begin(), view.end(), '\n')) + 1;
    index_.reserve(view.empty() ? 0 : lines);
    keys_.reserve(view.empty() ? 0 : lines);
    // One pass over the bytes: each line's end and its commas together (rows are short, so calls per
    // line would cost more than the scan).
    const char* p = view.data();
    const char* const end = p + view.size();
    while (p < end) {
        const char* const first = p;
        const char* comma = nullptr;
        bool more_commas = false;
        for (; p < end && *p != '\n'; ++p)
            if (*p == ',') {
                if (comma) more_commas = true;
                else comma = p;
            }
        const char* last = p;
        if (p < end) ++p;  // the LF
        if (last > first && last[-1] == '\r') --last;
        if (last == first) continue;  // blank line
        // Exactly two fields, or the line is skipped.
        if (!comma || more_commas || comma >= last) continue;
        parse_row({first, static_cast<std::size_t>(last - first)}, static_cast<std::size_t>(comma - first));
    }
}

void engine::parse_row(std::string_view line, std::size_t comma) {
    const std::string_view domain = line.substr(0, comma);
    if (domain == "name") return;  // the header
    const std::int64_t mask = read_mask(line.substr(comma + 1));
    // No host is this long: such a row can never match.
    if (domain.size() > max_length) return;
    const auto offset = static_cast<std::uint64_t>(domain.data() - base_);
    index_.push_back({mask, offset << 24 | domain.size()});
    keys_.push_back(key_of(domain));
}

std::uint64_t engine::find_domain(std::string_view name) const {
    // The first row not below the name: equal keys fall back to the text, in byte order.
    const std::uint64_t key = key_of(name);
    std::size_t first = 0, count = keys_.size();
    while (count > 0) {
        const std::size_t half = count / 2;
        const std::size_t mid = first + half;
        if (keys_[mid] < key || (keys_[mid] == key && domain_less(domain(mid), name))) {
            first = mid + 1;
            count -= half + 1;
        } else {
            count = half;
        }
    }
    // The first of equal rows is the first in file order.
    if (first == keys_.size() || keys_[first] != key || domain(first) != name) return 0;
    return static_cast<std::uint64_t>(index_[first].mask);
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

std::uint64_t kernel::detect_domain(std::string_view name) const { return detect_by_tld(engines_, name); }

std::shared_ptr<kernel> kernel_factory(const std::string& folder) {
    require_folder(folder);
    return std::make_shared<kernel>(folder);
}

}  // namespace cats::csv
