// Any bytes as a list-update answer, applied to a small list, and as a database file: readers either
// refuse them or give lists that are sorted, in range and carry the checksum they were checked against.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "services/gsb/v4/api.hpp"
#include "services/gsb/v4/database.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    gsb::v4::fetch_response r;
    std::string why;
    if (gsb::v4::parse_fetch_response(bytes, r, why)) {
        const gsb::v4::prefix_set base({0x61616161, 0x62626262, 0x63636363}, {"dddddddd"});
        for (const auto& l : r.lists) {
            if (!l.fault.empty()) continue;
            gsb::v4::prefix_set out;
            std::string fault;
            if (!gsb::v4::apply_update(base, l.update, out, fault)) continue;
            std::string last;
            bool first = true;
            out.for_each([&](std::string_view p) {
                if (p.size() < 4 || p.size() > 32 || (!first && !(last < p))) std::abort();
                last.assign(p);
                first = false;
            });
        }
    }
    gsb::v4::database db;
    if (gsb::v4::decode_database(bytes, db, why)) {
        // What was read writes back to the same bytes.
        if (gsb::v4::encode_database(db) != bytes) std::abort();
    }
    gsb::v4::find_response f;
    (void)gsb::v4::parse_find_response(bytes, f, why);  // only that it neither crashes nor hangs
    return 0;
}
