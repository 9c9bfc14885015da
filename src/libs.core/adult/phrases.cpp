#include "libs.core/adult/phrases.hpp"

#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include <boost/json/value.hpp>

#include "include.core/utility/json/json.hpp"

namespace adult::phrases {

namespace {

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return r;
}

std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_mul_overflow(a, b, &r))
        return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min()
                                  : std::numeric_limits<std::int64_t>::max();
    return r;
}

std::string display_form(const std::string& word) {
    std::string out = word;
    for (char& c : out)
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') c = '_';
    return out;
}

}  // namespace

namespace detail {

std::string read_text_file(const std::string& path, const char* owner) {
    const std::filesystem::path p(path);
    std::error_code ec;
    const auto st = std::filesystem::status(p, ec);
    if (ec && st.type() != std::filesystem::file_type::not_found && st.type() != std::filesystem::file_type::unknown)
        throw std::filesystem::filesystem_error("status", p, ec);
    if (!std::filesystem::is_regular_file(st))
        throw std::runtime_error(std::string(owner) + " - path file is not valid " + path);
    std::ifstream in(p, std::ios::in | std::ios::binary);
    if (!in) throw std::runtime_error(std::string(owner) + " - cannot open file " + path);
    const std::string raw{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Text mode of the platform these files come from: a CR LF pair is one line feed.
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
        out.push_back(raw[i]);
    }
    return out;
}

boost::json::array read_array(const std::string& path, const char* owner) {
    const std::string text = read_text_file(path, owner);
    if (text.empty()) return {};
    return std::move(utility::json::parse_text(text).as_array());
}

}  // namespace detail

std::string read_file(const std::string& path) { return detail::read_text_file(path, "adult::phrases"); }

bool load_element(const boost::json::value& value, element& out) {
    const boost::json::object& obj = value.as_object();
    if (!obj.at("enable").as_bool()) return false;
    out.weight = obj.at("weight").to_number<std::int32_t>();
    out.words.clear();
    for (const boost::json::value& w : obj.at("words").as_array()) {
        const boost::json::string& s = w.as_string();
        if (!s.empty()) out.words.emplace_back(s.data(), s.size());
    }
    return !out.words.empty();
}

loader::loader(const std::set<std::string>& paths) {
    elements_.reserve(3800);
    for (const std::string& path : paths)
        for (const boost::json::value& item : detail::read_array(path, "adult::phrases")) {
            element e;
            if (load_element(item, e)) elements_.push_back(std::move(e));
        }
    position_ = 0;
}

bool loader::next(element& out) {
    if (position_ >= elements_.size()) return false;
    out = elements_[position_++];
    return true;
}

std::int32_t word_hash(const std::string& word) {
    std::uint32_t h = 5381;
    for (const char c : word)
        h = h * 33u + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(c)));
    return static_cast<std::int32_t>(h);
}

matcher::matcher(iloader& source, bool distinct) : distinct_(distinct) {
    utility::carasic_tree tree;
    std::unordered_map<std::string, std::int32_t> ids;
    element e;
    while (source.next(e)) {
        entry row{e.words, e.weight, {}};
        for (const std::string& w : e.words) {
            const auto [it, inserted] = ids.emplace(w, static_cast<std::int32_t>(ids.size()));
            if (inserted) {
                if (tree.root == nullptr) tree.root = new utility::carasic_node(0);
                utility::insert(tree.root, w, it->second);
            }
            row.hashes.push_back(it->second);
        }
        elements_.push_back(std::move(row));
    }
    utility::finalize(tree.root);
    machine_ = utility::compile(tree.root);
    tree.reset();
}

match_result matcher::match(const std::string& text) const {
    match_result result;
    std::int64_t total = 0;
    bool counted = false;
    auto note = [&](const entry& e) {
        counted = true;
        for (const std::string& w : e.words) result.matched += display_form(w) + ",";
    };
    if (distinct_) {
        const std::set<std::int32_t> found = machine_->find_ids(text);
        for (const entry& e : elements_) {
            if (e.hashes.empty()) continue;
            bool all = true;
            for (const std::int32_t h : e.hashes)
                if (!found.count(h)) { all = false; break; }
            if (!all) continue;
            total = saturating_add(total, e.weight);
            note(e);
        }
    } else {
        const auto counts = machine_->count_ids(text);
        for (const entry& e : elements_) {
            if (e.hashes.empty()) continue;
            std::int64_t multiplier = std::numeric_limits<std::int64_t>::max();
            for (const std::int32_t h : e.hashes) {
                const auto it = counts.find(h);
                if (it == counts.end()) { multiplier = 0; break; }
                multiplier = std::min<std::int64_t>(multiplier, it->second);
            }
            if (multiplier == 0) continue;
            total = saturating_add(total, saturating_mul(multiplier, e.weight));
            note(e);
        }
    }
    if (!counted || total < 0) return {};
    result.weight = total;
    return result;
}

std::shared_ptr<iloader> loader_factory(const std::set<std::string>& paths) {
    return std::make_shared<loader>(paths);
}

std::shared_ptr<imatcher> matcher_factory(const std::shared_ptr<iloader>& source, bool distinct) {
    return std::make_shared<matcher>(*source, distinct);
}

}  // namespace adult::phrases
