#include "libs.core/text_classifier/definitions.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>

#include "include.core/utility/text/text.hpp"

namespace text_classifier {

namespace {

// The key is built at run time so its bytes do not stand together in the binary.
std::array<std::uint8_t, 6> definition_key() {
    std::array<std::uint8_t, 6> key{};
    std::uint32_t v = 0x4F53u;
    for (auto& k : key) {
        v = v * 1103515245u + 12345u;
        k = static_cast<std::uint8_t>((v >> 16) & 0xFF);
    }
    return key;
}

constexpr std::string_view white = " \t\n\v\f\r";

std::string_view trim(std::string_view s) {
    const auto b = s.find_first_not_of(white);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(white) - b + 1);
}

// The leading decimal number of a field, times 10000 in single precision, truncated toward zero.
// Values beyond the 32-bit range saturate; a field without a finite number holds no value.
bool scaled_value(std::string_view field, std::int32_t& out) {
    const std::string text(trim(field));
    float f = 0;
    if (std::sscanf(text.c_str(), "%f", &f) != 1 || !std::isfinite(f)) return false;
    const float scaled = f * 10000.0f;
    if (scaled >= 2147483648.0f) out = INT32_MAX;
    else if (scaled <= -2147483648.0f) out = INT32_MIN;
    else out = static_cast<std::int32_t>(scaled);
    return true;
}

}  // namespace

std::string descramble(std::string bytes) {
    const auto key = definition_key();
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(static_cast<std::uint8_t>(bytes[i]) ^ key[i % key.size()]);
    return bytes;
}

std::shared_ptr<std::stringstream> stream_opener(const std::string& path, bool scrambled) {
    std::error_code ec;
    std::ifstream in;
    if (!std::filesystem::is_directory(path, ec)) in.open(path, std::ios::in | std::ios::binary);
    if (!in.is_open() || !in) throw std::runtime_error("text_classifier::stream_opener - cannot read input file: " + path);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) throw std::runtime_error("text_classifier::stream_opener - cannot read input file: " + path);
    if (scrambled) bytes = descramble(std::move(bytes));
    return std::make_shared<std::stringstream>(std::move(bytes), std::ios::in | std::ios::out);
}

loader::loader(const std::set<std::string>& files, bool scrambled) {
    for (const std::string& path : files) {
        auto s = stream_opener(path, scrambled);
        if (!s || !s->good()) throw std::runtime_error("text_classifier loader can not open definition file " + path);
        streams_.push_back(std::move(s));
    }
}

bool loader::next_row(row& out) {
    std::string line;
    while (!streams_.empty()) {
        // A last line without a line feed is still read; only a read that yields nothing ends a stream.
        if (!std::getline(*streams_.front(), line)) {
            streams_.erase(streams_.begin());
            continue;
        }
        if (parse_row(line, out)) return true;
    }
    return false;
}

bool parse_row(const std::string& line, row& out) {
    std::string_view text(line);
    text = text.substr(0, text.find('#'));
    text = trim(text);
    if (text.empty()) return false;
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto start = text.find_first_not_of("<,>", i);
        if (start == std::string_view::npos) break;
        auto end = text.find_first_of("<,>", start);
        if (end == std::string_view::npos) end = text.size();
        fields.push_back(text.substr(start, end - start));
        i = end;
    }
    if (fields.size() < 4) return false;
    std::string kind(trim(fields.back()));
    utility::text::ascii_upper_in_place(kind);
    std::int32_t k;
    if (kind == "SS") k = 0;
    else if (kind == "S") k = 1;
    else if (kind == "W") k = 2;
    else if (kind == "N") k = 3;
    else return false;
    std::int32_t weight, scale;
    if (!scaled_value(fields[fields.size() - 2], weight)) return false;
    if (!scaled_value(fields[fields.size() - 3], scale)) return false;
    out.words.assign(fields.begin(), fields.end() - 3);
    out.scale = scale;
    out.weight = weight;
    out.kind = k;
    out.word_ids.clear();
    return true;
}

std::shared_ptr<iloader> loader_factory(const std::set<std::string>& files, bool scrambled) {
    return std::make_shared<loader>(files, scrambled);
}

}  // namespace text_classifier
