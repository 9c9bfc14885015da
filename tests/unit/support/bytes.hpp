#pragma once
// Bodies for transfer tests: reproducible random bytes, and their SHA-256 to compare what arrived.
#include <cstddef>
#include <random>
#include <string>

#include <openssl/evp.h>

namespace ostrany::test {

inline std::string sha256_of(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<const char*>(md), len);
}

inline std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

}  // namespace ostrany::test
