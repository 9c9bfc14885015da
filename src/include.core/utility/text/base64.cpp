#include "include.core/utility/text/base64.hpp"

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace base64 {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of an alphabet character, or -1.
constexpr int value_of(unsigned char c) noexcept {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::string encode_bytes(const std::uint8_t* p, std::size_t n) {
    if (n == 0) return {};
    std::int32_t length = 0;
    if (!detail::encoded_length(n, length)) throw std::runtime_error("base64::encode - cannot determine output length");
    std::string out;
    out.reserve(static_cast<std::size_t>(length));
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8) | p[i + 2];
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    if (n - i == 1) {
        const std::uint32_t v = std::uint32_t(p[i]) << 16;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.append("==");
    } else if (n - i == 2) {
        const std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

template <typename Out>
Out decode_as(std::string_view text) {
    Out out;
    if (text.empty()) return out;
    std::size_t run = 0;
    while (run < text.size() && value_of(static_cast<unsigned char>(text[run])) >= 0) ++run;
    std::int32_t length = 0;
    if (!detail::decoded_length(run, length)) throw std::runtime_error("base64::decode - cannot determine length of input");
    out.reserve(static_cast<std::size_t>(length));
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < run; ++i) {
        acc = (acc << 6) | std::uint32_t(value_of(static_cast<unsigned char>(text[i])));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<typename Out::value_type>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

}  // namespace

namespace detail {

bool encoded_length(std::size_t n, std::int32_t& out) noexcept {
    constexpr std::int64_t max = std::numeric_limits<std::int32_t>::max();
    if (n > static_cast<std::size_t>(max)) return false;
    const std::int64_t length = (static_cast<std::int64_t>(n) + 2) / 3 * 4;
    if (length > max) return false;
    out = static_cast<std::int32_t>(length);
    return true;
}

bool decoded_length(std::size_t n, std::int32_t& out) noexcept {
    constexpr std::int64_t max = std::numeric_limits<std::int32_t>::max();
    if (n > static_cast<std::size_t>(max)) return false;
    const auto run = static_cast<std::int64_t>(n);
    std::int64_t length = run / 4 * 3;
    switch (run % 4) {
    case 2: length += 1; break;
    case 3: length += 2; break;
    default: break;
    }
    out = static_cast<std::int32_t>(length);
    return true;
}

}  // namespace detail

std::string encode(const std::vector<std::uint8_t>& bytes) { return encode_bytes(bytes.data(), bytes.size()); }

std::string encode(std::string_view bytes) {
    return encode_bytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::vector<std::uint8_t> decode(std::string_view text) { return decode_as<std::vector<std::uint8_t>>(text); }

std::string decode_to_string(std::string_view text) { return decode_as<std::string>(text); }

bool decode_any_alphabet(std::string_view text, std::string& out) {
    out.clear();
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    if (text.size() % 4 == 1) return false;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (const char c : text) {
        int v = value_of(static_cast<unsigned char>(c));
        if (c == '-') v = 62;
        else if (c == '_') v = 63;
        if (v < 0) return false;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 255);
        }
    }
    return true;
}

std::optional<std::string> decode_strict(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') padding = text.size() > 1 && text[text.size() - 2] == '=' ? 2 : 1;
    const std::string_view body = text.substr(0, text.size() - padding);
    std::int32_t length = 0;
    if (!detail::decoded_length(body.size(), length)) return std::nullopt;
    for (const char c : body)
        if (value_of(static_cast<unsigned char>(c)) < 0) return std::nullopt;
    if (!body.empty()) {
        // The bits of the last character that no byte uses must be zero.
        const int last = value_of(static_cast<unsigned char>(body.back()));
        if ((padding == 2 && (last & 0x0F) != 0) || (padding == 1 && (last & 0x03) != 0)) return std::nullopt;
    }
    return decode_as<std::string>(body);
}

}  // namespace base64
