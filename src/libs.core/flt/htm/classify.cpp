// The page's classification: the collected text scored against the weighted adult phrases and the
// dynamic categories.
#include <string>

#include "libs.core/adult/phrases.hpp"
#include "libs.core/flt/dyn_check.hpp"
#include "libs.core/flt/engines.hpp"
#include "libs.core/flt/htm/adapter.hpp"
#include "libs.core/i8n/codec.hpp"

namespace flt::htm {

std::string_view page_text::piece(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends[i - 1] + (debug ? 2 : 1);
    return std::string_view(texts).substr(begin, ends[i] - begin);
}

void page_text::reserve(std::size_t page_bytes) {
    // The text is at most about the page's size: markup drops out, separators stand where tags were.
    texts.reserve(page_bytes);
}

flt::verdict page_text::classify(unsigned flags) const {
    if (!active || ends.empty() || !engines) return empty_verdict();
    const auto text = joined();
    if (flags & check_phrases && engines->weighted) {
        const auto found = engines->weighted->match(*text);
        if (found.weight >= phr.maximum_weight)
            return block_verdict(filter_htm,
                                 "lang " + std::to_string(found.weight) + " > " + std::to_string(phr.maximum_weight),
                                 found.matched);
    }
    if (flags & check_dynamic && engines->dynamic) {
        auto found = flt::dyn::check(dyn, engines->dynamic, *text);
        if (found.categories & cats.blocked_categories)
            return block_verdict(filter_htm, "dyn " + std::to_string(static_cast<std::int64_t>(found.categories)),
                                 std::move(found.detail));
    }
    return empty_verdict();
}

}  // namespace flt::htm
