#include "libs.core/content/contents.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include <boost/json/value.hpp>

#include "include.core/utility/text/text.hpp"
#include "libs.core/adult/phrases.hpp"

namespace contents {

namespace {

using utility::text::hex_value;

void take_strings(const boost::json::value& v, std::vector<std::string>& out) {
    for (const boost::json::value& item : v.as_array()) {
        const boost::json::string& s = item.as_string();
        if (!s.empty()) out.emplace_back(s.data(), s.size());
    }
}

bool not_found_kind(const std::error_code& ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
           ec == std::errc::filename_too_long || ec == std::errc::invalid_argument;
}

bool is_separator(unsigned char c) {
    switch (c) {
        case 0x20: case 0x5C: case 0x09: case 0x3B: case 0x21: case 0x2C: case 0x2E: case 0x3C:
        case 0x3E: case 0x2F: case 0x3F: case 0x27: case 0x22: case 0x3A: case 0x5B: case 0x5D:
        case 0x7B: case 0x7D: case 0x28: case 0x29: case 0x2A: case 0x26: case 0x5E: case 0x25:
        case 0x24: case 0x23: case 0x40: case 0x7E: case 0x0D: case 0x0A: case 0x3D:
            return true;
        default:
            return false;
    }
}

std::string cut_at_zero(std::string_view s) { return std::string(s.substr(0, s.find('\0'))); }

}  // namespace

// ---- the pattern database ----

bool load_pattern(const boost::json::value& value, bytes_pattern& out) {
    const boost::json::object& obj = value.as_object();
    out.offset = obj.at("offset").to_number<std::int32_t>();
    const boost::json::string& spec = obj.at("bytes").as_string();
    if (spec.size() < 2) throw std::runtime_error("contents::load_pattern - error: invalid byte spec found (length / 2)");
    if (spec.size() % 2 != 0)
        throw std::runtime_error("contents::load_pattern - error: invalid byte spec found (length % 2)");
    out.bytes.clear();
    for (std::size_t i = 0; i < spec.size(); i += 2) {
        const int hi = hex_value(spec[i]);
        const int lo = hex_value(spec[i + 1]);
        // A pair must be two hexadecimal digits; a half-readable pair such as 4G is refused too.
        if (hi < 0 || lo < 0)
            throw std::runtime_error("contents::load_pattern - error: invalid byte spec found (sscanf fails)");
        const int v = hi * 16 + lo;
        if (v > 0xFF) throw std::runtime_error("contents::load_pattern - error: invalid byte value found (> 0xFF)");
        out.bytes.push_back(static_cast<char>(v));
    }
    return true;
}

bool load_element(const boost::json::value& value, element& out) {
    const boost::json::object& obj = value.as_object();
    if (!obj.at("enable").as_bool()) return false;
    const boost::json::string& id = obj.at("id").as_string();
    out = element{};
    out.id.assign(id.data(), id.size());
    take_strings(obj.at("extensions"), out.extensions);
    take_strings(obj.at("strings"), out.strings);
    for (const boost::json::value& p : obj.at("patterns").as_array()) {
        bytes_pattern pattern;
        load_pattern(p, pattern);
        out.patterns.push_back(std::move(pattern));
    }
    return !out.patterns.empty() || !out.strings.empty();
}

loader::loader(const std::string& path) {
    if (path.empty()) throw std::runtime_error("contents::loader - path to pattern database is empty");
    const std::filesystem::path p(path);
    std::error_code ec;
    const auto st = std::filesystem::status(p, ec);
    if (ec && !not_found_kind(ec)) throw std::filesystem::filesystem_error("status", p, ec);
    if (!std::filesystem::is_regular_file(st))
        throw std::runtime_error("contents::loader - path to pattern database is not a file: " + path);
    elements_.reserve(120);
    for (const boost::json::value& item : adult::phrases::detail::read_array(path, "adult::phrases")) {
        element e;
        if (load_element(item, e)) elements_.push_back(std::move(e));
    }
    cursor_ = 0;
}

bool loader::next(element& out) {
    if (cursor_ >= elements_.size()) return false;
    out = elements_[cursor_++];
    return true;
}

// ---- analyzers ----

bool base_analyzer::match_extension(const std::vector<std::string>& extensions, std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    std::string ext(name.substr(dot + 1));
    if (ext.empty()) return false;
    utility::text::ascii_lower_in_place(ext);
    return std::find(extensions.begin(), extensions.end(), ext) != extensions.end();
}

void binary_analyzer::add(const element& e) {
    const bytes_pattern& first = e.patterns.front();
    if (first.offset != 0) at_offset_.push_back(e);
    else by_first_byte_[static_cast<std::uint8_t>(first.bytes.front())].push_back(e);
}

std::uint32_t binary_analyzer::match_patterns(const std::vector<bytes_pattern>& patterns, std::string_view window) {
    if (patterns.empty()) return 0;
    const std::size_t n = window.size();
    std::size_t matched = 0;
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        const bytes_pattern& p = patterns[i];
        if (p.offset < 0) continue;
        const auto offset = static_cast<std::size_t>(p.offset);
        if (offset > n || p.bytes.size() > n - offset) continue;  // does not fit the window
        if (window.compare(offset, p.bytes.size(), p.bytes) == 0) ++matched;
        else if (i == 0) return 0;
    }
    if (matched == patterns.size()) return 75;
    const float share = static_cast<float>(matched) / static_cast<float>(patterns.size());
    return static_cast<std::uint32_t>(share * 75.0f);
}

std::vector<match_result> binary_analyzer::analyze(const std::vector<element>& entries, std::string_view name,
                                                   std::string_view window) {
    std::vector<match_result> out;
    for (const element& e : entries) {
        std::uint32_t total = 0;
        if (!e.extensions.empty() && match_extension(e.extensions, name)) total += 25;
        total += match_patterns(e.patterns, window);
        if (total >= 50) out.push_back({e.id, std::min<std::uint32_t>(total, 100)});
    }
    return out;
}

std::vector<match_result> binary_analyzer::analyze(std::string_view name, std::string_view window) const {
    std::vector<match_result> out;
    if (!window.empty()) {
        const auto it = by_first_byte_.find(static_cast<std::uint8_t>(window.front()));
        if (it != by_first_byte_.end()) out = analyze(it->second, name, window);
    }
    auto more = analyze(at_offset_, name, window);
    out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    return out;
}

void textual_analyzer::collect_words(const std::vector<std::string>& strings, std::vector<std::string>& words) {
    for (const std::string& s : strings)
        if (s.size() >= 2) words.push_back(s);
}

void textual_analyzer::add(const element& e) {
    textual_entry entry;
    entry.extensions = e.extensions;
    collect_words(e.strings, entry.words);
    for (const std::string& s : e.strings)
        if (s.size() == 1) entry.characters.insert(static_cast<std::uint8_t>(s[0]));
    if (!entries_.emplace(e.id, std::move(entry)).second)
        throw std::runtime_error("textual_analyzer: can not insert into the internal map");
}

std::set<std::string> textual_analyzer::split_words(std::string_view window) {
    std::set<std::string> tokens;
    std::size_t i = 0;
    while (i < window.size()) {
        while (i < window.size() && is_separator(static_cast<unsigned char>(window[i]))) ++i;
        const std::size_t start = i;
        while (i < window.size() && !is_separator(static_cast<unsigned char>(window[i]))) ++i;
        if (i - start < 3) continue;
        std::string token(window.substr(start, i - start));
        utility::text::ascii_lower_in_place(token);
        tokens.insert(cut_at_zero(token));
    }
    return tokens;
}

std::uint32_t textual_analyzer::match_words(const std::set<std::string>& tokens, const std::vector<std::string>& words) {
    if (words.empty()) return 0;
    std::size_t found = 0;
    for (const std::string& w : words)
        if (tokens.count(cut_at_zero(w))) ++found;
    return static_cast<std::uint32_t>(static_cast<double>(found) / static_cast<double>(words.size()) * 100.0);
}

std::uint32_t textual_analyzer::match_characters(std::string_view window, const std::set<std::uint8_t>& characters) {
    if (characters.empty()) return 0;
    bool present[256] = {};
    for (const char c : window) present[static_cast<unsigned char>(c)] = true;
    std::size_t found = 0;
    for (const std::uint8_t c : characters)
        if (present[c]) ++found;
    return static_cast<std::uint32_t>(static_cast<double>(found) / static_cast<double>(characters.size()) * 100.0);
}

std::vector<match_result> textual_analyzer::analyze(std::string_view name, std::string_view window) const {
    std::vector<match_result> out;
    if (entries_.empty()) return out;
    const std::set<std::string> tokens = split_words(window);
    for (const auto& [id, entry] : entries_) {
        const std::uint32_t c = match_characters(window, entry.characters);
        const std::uint32_t e = match_extension(entry.extensions, name) ? 40 : 0;
        const std::uint32_t w = match_words(tokens, entry.words);
        const std::uint32_t total = std::min<std::uint32_t>(c, 30) + e + std::min<std::uint32_t>(w, 30);
        if (total >= 50) out.push_back({id, total});
    }
    return out;
}

// ---- storage and engine ----

storage::storage(const std::shared_ptr<loader>& source) {
    element e;
    while (source->next(e)) {
        if (e.patterns.empty()) textual_.add(e);
        else binary_.add(e);
    }
}

std::vector<match_result> storage::analyze(std::string_view name, std::string_view body) const {
    const std::string_view window = body.substr(0, std::min(body.size(), window_size));
    std::vector<match_result> results = binary_.analyze(name, window);
    for (const match_result& r : results)
        if (r.score > 80) return results;
    auto text = textual_.analyze(name, window);
    results.insert(results.end(), std::make_move_iterator(text.begin()), std::make_move_iterator(text.end()));
    return results;
}

stream::stream(const std::string& path) {
    auto source = std::make_shared<loader>(path);
    storage_ = std::make_shared<const storage>(source);
}

match_result stream::detect(std::string_view name, std::string_view body) const {
    if (body.empty()) return {};
    const std::vector<match_result> results = storage_->analyze(name, body);
    const match_result* best = nullptr;
    for (const match_result& r : results)
        if (best == nullptr || r.score > best->score) best = &r;
    return best ? *best : match_result{};
}

std::shared_ptr<stream_engine> stream_factory(const std::string& path) { return std::make_shared<stream>(path); }

}  // namespace contents
