#include "services/utility/suffixes.hpp"

namespace utility {

const psl_ctx_t* suffixes() {
    static const psl_ctx_t* ctx = [] {
        const psl_ctx_t* c = psl_latest(nullptr);
        return c ? c : psl_builtin();
    }();
    return ctx;
}

bool registrable_domain(const std::string& host, std::string& out) {
    const char* reg = psl_registrable_domain(suffixes(), host.c_str());
    if (!reg) return false;
    out = reg;
    return true;
}

}  // namespace utility
