#include "platform/rpc/codec.hpp"

#include <stdexcept>

namespace platform::rpc {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void put_u16(std::string& out, std::uint16_t value) {
    out.push_back(static_cast<char>(value & 0xff));
    out.push_back(static_cast<char>(value >> 8));
}

void put_u32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::uint16_t get_u16(const char* p) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) | (static_cast<unsigned char>(p[1]) << 8));
}

std::uint32_t get_u32(const char* p) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

interface_id interface_id::parse(std::string_view text, std::uint16_t major, std::uint16_t minor) {
    interface_id id;
    id.major = major;
    id.minor = minor;
    if (text.size() != 36) throw std::invalid_argument("not an interface identifier: " + std::string(text));
    std::size_t byte = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') throw std::invalid_argument("not an interface identifier: " + std::string(text));
            ++i;
            continue;
        }
        const int hi = hex_digit(text[i]);
        const int lo = hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0) throw std::invalid_argument("not an interface identifier: " + std::string(text));
        id.uuid[byte++] = static_cast<std::uint8_t>(hi * 16 + lo);
        i += 2;
    }
    return id;
}

std::string interface_id::text() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[uuid[i] >> 4]);
        out.push_back(digits[uuid[i] & 0xf]);
    }
    return out;
}

std::string endpoint_path(const std::string& folder, const interface_id& id) {
    std::string path = folder;
    if (!path.empty() && path.back() != '/') path.push_back('/');
    return path + id.text() + ".sock";
}

std::string encode_request_head(const interface_id& id, std::uint32_t opnum, std::uint32_t body_length) {
    std::string out(magic);
    out.append(reinterpret_cast<const char*>(id.uuid.data()), id.uuid.size());
    put_u16(out, id.major);
    put_u16(out, id.minor);
    put_u32(out, opnum);
    put_u32(out, body_length);
    return out;
}

std::string encode_request(const interface_id& id, std::uint32_t opnum, std::string_view body) {
    if (body.size() > max_frame - request_head_size) throw std::length_error("rpc request body is too large");
    auto out = encode_request_head(id, opnum, static_cast<std::uint32_t>(body.size()));
    out.append(body);
    return out;
}

std::string encode_reply_head(std::uint32_t status, std::uint32_t body_length) {
    std::string out(magic);
    put_u32(out, status);
    put_u32(out, status == status::ok ? body_length : 0);
    return out;
}

std::string encode_reply(std::uint32_t status, std::string_view body) {
    if (status != status::ok) return encode_reply_head(status, 0);
    if (body.size() > max_frame - reply_head_size) throw std::length_error("rpc reply body is too large");
    auto out = encode_reply_head(status, static_cast<std::uint32_t>(body.size()));
    out.append(body);
    return out;
}

frame_error decode_request_head(std::string_view bytes, request_head& out, std::size_t max_body) {
    if (bytes.size() < request_head_size) return frame_error::short_head;
    if (bytes.substr(0, 4) != magic) return frame_error::bad_magic;
    const char* p = bytes.data() + 4;
    for (std::size_t i = 0; i < out.id.uuid.size(); ++i) out.id.uuid[i] = static_cast<std::uint8_t>(p[i]);
    out.id.major = get_u16(p + 16);
    out.id.minor = get_u16(p + 18);
    out.opnum = get_u32(p + 20);
    out.body_length = get_u32(p + 24);
    if (out.body_length > max_body) return frame_error::too_large;
    return frame_error::none;
}

frame_error decode_reply_head(std::string_view bytes, reply_head& out, std::size_t max_body) {
    if (bytes.size() < reply_head_size) return frame_error::short_head;
    if (bytes.substr(0, 4) != magic) return frame_error::bad_magic;
    out.status = get_u32(bytes.data() + 4);
    out.body_length = get_u32(bytes.data() + 8);
    if (out.status != status::ok && out.body_length != 0) return frame_error::bad_status;
    if (out.body_length > max_body) return frame_error::too_large;
    return frame_error::none;
}

writer& writer::u32(std::uint32_t value) {
    put_u32(out_, value);
    return *this;
}

writer& writer::bytes(std::string_view value) {
    if (value.size() > max_frame) throw std::length_error("rpc byte array is too large");
    put_u32(out_, static_cast<std::uint32_t>(value.size()));
    out_.append(value);
    return *this;
}

writer& writer::string(std::string_view value) {
    if (value.size() >= max_frame) throw std::length_error("rpc string is too large");
    put_u32(out_, static_cast<std::uint32_t>(value.size() + 1));
    out_.append(value);
    out_.push_back('\0');
    return *this;
}

writer& writer::record(std::string_view fixed) {
    out_.append(fixed);
    return *this;
}

bool reader::u32(std::uint32_t& value) {
    if (rest_.size() < 4) return false;
    value = get_u32(rest_.data());
    rest_.remove_prefix(4);
    return true;
}

bool reader::bytes(std::string_view& value) {
    if (rest_.size() < 4) return false;
    const std::uint32_t count = get_u32(rest_.data());
    if (count > rest_.size() - 4) return false;
    value = rest_.substr(4, count);
    rest_.remove_prefix(4 + static_cast<std::size_t>(count));
    return true;
}

bool reader::string(std::string_view& value) {
    const auto saved = rest_;
    std::string_view raw;
    if (!bytes(raw) || raw.empty() || raw.back() != '\0' || raw.find('\0') != raw.size() - 1) {
        rest_ = saved;
        return false;
    }
    value = raw.substr(0, raw.size() - 1);
    return true;
}

bool reader::record(std::size_t size, std::string_view& value) {
    if (rest_.size() < size) return false;
    value = rest_.substr(0, size);
    rest_.remove_prefix(size);
    return true;
}

}  // namespace platform::rpc
