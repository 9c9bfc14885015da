#pragma once
// Sample files made at run time for file-type detection: small but well-formed instances of common
// formats, each with a file name and the id the shipped database gives it.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <zlib.h>

namespace content_samples {

struct sample {
    std::string name;  // with its usual extension
    std::string id;    // what the shipped database reports
    std::string body;
};

inline void put32be(std::string& s, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

inline std::string png_chunk(const std::string& type, const std::string& data) {
    std::string out;
    put32be(out, static_cast<std::uint32_t>(data.size()));
    const std::string td = type + data;
    out += td;
    put32be(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(td.data()), static_cast<uInt>(td.size()))));
    return out;
}

inline std::string deflate_with(const std::string& in, int window_bits) {
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
    std::string out(compressBound(static_cast<uLong>(in.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

inline std::string png() {
    std::string ihdr;
    put32be(ihdr, 1);
    put32be(ihdr, 1);
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) +
           png_chunk("IDAT", deflate_with(std::string("\x00\xff\x00\x00", 4), 15)) + png_chunk("IEND", "");
}

inline std::string jpeg() {
    std::string s("\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20);
    s += std::string("\xff\xdb\x00\x43\x00", 5) + std::string(64, '\x01');
    s += std::string("\xff\xd9", 2);
    return s;
}

inline std::string gif() {
    return std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00"
                       ",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;", 43);
}

inline std::string zip() {
    const std::string name = "a.txt", data = "hello\n";
    const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), 6));
    auto le16 = [](std::string& s, unsigned v) { s.push_back(char(v & 0xFF)); s.push_back(char((v >> 8) & 0xFF)); };
    auto le32 = [&](std::string& s, std::uint32_t v) { le16(s, v & 0xFFFF); le16(s, v >> 16); };
    std::string s("PK\x03\x04", 4);
    le16(s, 20); le16(s, 0); le16(s, 0); le16(s, 0); le16(s, 0x21);
    le32(s, crc); le32(s, 6); le32(s, 6); le16(s, 5); le16(s, 0);
    s += name + data;
    const auto cd = static_cast<std::uint32_t>(s.size());
    s += std::string("PK\x01\x02", 4);
    le16(s, 20); le16(s, 20); le16(s, 0); le16(s, 0); le16(s, 0); le16(s, 0x21);
    le32(s, crc); le32(s, 6); le32(s, 6); le16(s, 5); le16(s, 0); le16(s, 0); le16(s, 0); le16(s, 0);
    le32(s, 0); le32(s, 0);
    s += name;
    const auto cd_size = static_cast<std::uint32_t>(s.size()) - cd;
    s += std::string("PK\x05\x06", 4);
    le16(s, 0); le16(s, 0); le16(s, 1); le16(s, 1); le32(s, cd_size); le32(s, cd); le16(s, 0);
    return s;
}

inline std::string gzip() { return deflate_with(std::string(1000, 'x') + "the end\n", 31); }

inline std::string pdf() {
    return "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<< /Type /Catalog >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n";
}

inline std::string elf() {
    std::ifstream in("/proc/self/exe", std::ios::binary);
    std::string s(4096, '\0');
    in.read(s.data(), static_cast<std::streamsize>(s.size()));
    s.resize(static_cast<std::size_t>(in.gcount()));
    return s;
}

inline std::string exe() {
    std::string s(0x80, '\0');
    s[0] = 'M';
    s[1] = 'Z';
    s[0x3C] = '\x80';
    s += std::string("PE\x00\x00\x4c\x01\x01\x00", 8) + std::string(12, '\0') + std::string("\xe0\x00\x02\x01", 4);
    s += std::string("\x0b\x01", 2) + std::string(222, '\0');
    return s;
}

inline std::string html() {
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Example page</title></head>\n"
           "<body><div class=\"main\"><p>Hello, world.</p></div></body></html>\n";
}

inline std::string json() {
    return "{\"name\": \"example\", \"count\": 3, \"tags\": [\"a\", \"b\"], \"ok\": true, \"next\": null}\n";
}

inline std::string utf8_text() {
    return "This is a plain text file. It says that the weather is fine and you are not late for the\n"
           "train to Z\xc3\xbcrich, with a caf\xc3\xa9 on the way.\n";
}

inline std::string utf16_text() {
    const std::string ascii = "Hello, this is a short note in UTF-16 text.\r\n";
    std::string s("\xff\xfe", 2);
    for (const char c : ascii) {
        s.push_back(c);
        s.push_back('\0');
    }
    return s;
}

inline std::vector<sample> all() {
    return {
        {"image.png", "png", png()},        {"photo.jpg", "jpeg", jpeg()},   {"anim.gif", "gif", gif()},
        {"archive.zip", "zip", zip()},      {"data.gz", "gzip", gzip()},     {"paper.pdf", "pdf", pdf()},
        {"program", "elf", elf()},          {"setup.exe", "exe", exe()},     {"index.html", "html", html()},
        {"data.json", "json", json()},      {"notes.txt", "text", utf8_text()},
        {"note16.txt", "utf16_text", utf16_text()},
    };
}

}  // namespace content_samples
