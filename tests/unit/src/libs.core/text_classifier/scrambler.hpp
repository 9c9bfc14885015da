#pragma once
// Writes classifier definition files in their shipped, scrambled form from readable text, so test
// fixtures stay readable. Byte i is XORed with byte i mod 6 of the definition files' key.
#include <cstdint>
#include <fstream>
#include <string>

namespace definition_scrambler {

inline std::string scramble(std::string bytes) {
    static constexpr std::uint8_t key[6] = {0x7F, 0x3A, 0x04, 0xB6, 0x3F, 0xB5};
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(static_cast<std::uint8_t>(bytes[i]) ^ key[i % 6]);
    return bytes;
}

inline void write(const std::string& path, const std::string& readable) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << scramble(readable);
}

}  // namespace definition_scrambler
