// The browser's first bytes in a tunnel, as the greeting parser sees them before interception.
// Invariant: any bytes yield a record, so that interception goes on after the first peek.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "libs/crypto_ca/tls_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto parser = crypto::tls::parser_factory::construct();
    const auto record = parser->parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (record.empty()) __builtin_trap();
    return 0;
}
