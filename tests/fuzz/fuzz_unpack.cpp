// Unpacking damaged bodies: the first byte picks the engine and the size limit. Output never passes the
// limit by more than one step, partial mode gives a prefix of nothing less than a clean decode, and
// packing what came out gives it back.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "libs.core/pack/pack.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int type = 1 + data[0] % 4;
    const std::uint64_t max = (data[0] & 0x80) ? 5000 + data[0] : UINT64_MAX;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto strict = pack::factory::create(type, pack::options{max, false});
    const auto partial = pack::factory::create(type, pack::options{max, true});

    const std::string prefix = partial->unpack(body);
    if (max != UINT64_MAX && prefix.size() > max + 4096) __builtin_trap();
    std::string whole;
    bool ok = true;
    try {
        whole = strict->unpack(body);
    } catch (const std::runtime_error&) {
        ok = false;
    }
    if (ok && whole != prefix) __builtin_trap();

    // Brotli's packer (quality 11) is too slow for a fuzz loop; its round trips are unit-tested.
    if (type != 2 && prefix.size() <= 4096) {
        const auto plain = pack::factory::create(type, pack::options{UINT64_MAX, false});
        if (plain->unpack(plain->pack(prefix)) != prefix) __builtin_trap();
    }
    return 0;
}
