#include "libs.core/flt/dyn_check.hpp"

#include <cstdint>
#include <utility>

#include "include.core/cats/names.hpp"
#include "libs.core/text_classifier/classifier.hpp"

namespace flt {

bool is_trusted(const flt::trust& trust, std::int64_t categories) {
    const auto mask = static_cast<std::uint64_t>(categories);
    return trust.enabled && mask != 0 && (mask & ~trust.trusted) == 0;
}

namespace dyn {

bool applies(const rule& r, bool trusted, std::int64_t categories) {
    if (!r.enabled) return false;
    switch (r.classify_type) {
        case 0: return categories == 0;
        case 1: return !trusted;
        default: return true;
    }
}

result check(const rule& r, const std::shared_ptr<text_classifier::iclassifier>& classifier, const std::string& text) {
    result out;
    if (!classifier || text.empty()) return out;
    const auto answer = classifier->classify(text);
    for (const auto& [name, entry] : answer) {  // std::map: byte-wise ascending names
        // Written so that a NaN probability never counts.
        if (entry.explanation.empty() || !(entry.probability >= r.probability)) continue;
        const auto bit = ::cats::category_to_bit(name);
        if (bit == 0) continue;
        out.categories |= bit;
        if (!out.detail.empty()) out.detail += ';';
        // Truncated toward zero; held inside 32 bits should a classifier ever answer beyond 1.
        const double scaled = entry.probability * 100.0;
        const auto percent = scaled >= 2147483647.0 ? INT32_MAX : static_cast<std::int32_t>(scaled);
        out.detail += name;
        out.detail += ':';
        out.detail += std::to_string(percent);
        out.detail += ':';
        out.detail += entry.explanation;
    }
    return out;
}

verdict blocking_verdict(std::uint32_t code, result r, std::uint64_t blocked) {
    if ((r.categories & blocked) == 0) return empty_verdict();
    return block_verdict(code, "dynamic_" + std::to_string(static_cast<std::int64_t>(r.categories)),
                         std::move(r.detail));
}

}  // namespace dyn
}  // namespace flt
