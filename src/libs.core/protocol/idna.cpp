#include "libs.core/protocol/idna.hpp"

#include <unicode/uidna.h>

#include <memory>

#include "include.core/utility/text/text.hpp"

namespace http {

namespace {

struct idna_closer {
    void operator()(UIDNA* p) const noexcept { uidna_close(p); }
};

const UIDNA* processor() {
    // Built once: opening the UTS #46 tables costs far more than converting a name.
    static const std::unique_ptr<UIDNA, idna_closer> idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* p = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
        return std::unique_ptr<UIDNA, idna_closer>(U_SUCCESS(status) ? p : nullptr);
    }();
    return idna.get();
}

}  // namespace

bool host_entry_to_ascii(std::string_view entry, std::string& out) {
    bool ascii = true;
    for (char c : entry)
        if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    if (ascii) {
        out.assign(entry);
        utility::text::ascii_lower_in_place(out);
        return true;
    }
    const UIDNA* idna = processor();
    if (!idna) return false;
    std::string_view name = entry;
    const bool suffix = !name.empty() && name.front() == '.';
    if (suffix) name.remove_prefix(1);
    if (name.empty() || name.size() > 1024) return false;
    std::string converted(name.size() * 4 + 64, '\0');
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t n = uidna_nameToASCII_UTF8(idna, name.data(), static_cast<int32_t>(name.size()), converted.data(),
                                             static_cast<int32_t>(converted.size()), &info, &status);
    if (U_FAILURE(status) || info.errors != 0 || n <= 0 || n > static_cast<int32_t>(converted.size())) return false;
    converted.resize(static_cast<std::size_t>(n));
    out.clear();
    if (suffix) out.push_back('.');
    out.append(converted);
    return true;
}

}  // namespace http
