// The page's classification: the collected text scored against the weighted adult phrases and the
// dynamic categories.
#include <algorithm>
#include <string>

#include "libs.core/adult/phrases.hpp"
#include "libs.core/flt/dyn_check.hpp"
#include "libs.core/flt/engines.hpp"
#include "libs.core/flt/htm/adapter.hpp"
#include "libs.core/i8n/codec.hpp"

namespace flt::htm {

namespace {

// The joined text is encoded in batches of about this many units, each ending with a piece, so a
// large page is never held whole in UTF-16 a second time.
constexpr std::size_t batch_units = 64 * 1024;

}  // namespace

std::shared_ptr<std::string> page_text::joined() const {
    if (texts.empty()) return nullptr;
    const std::u16string_view separator = debug ? std::u16string_view(u"\r\n") : std::u16string_view(u" ");
    const auto codec = i8n::codec_factory::create("utf-8");
    std::size_t units = 0;
    for (const auto& piece : texts) units += piece.size() + separator.size();
    auto text = std::make_shared<std::string>();
    text->reserve(units + units / 8);
    std::u16string batch;
    batch.reserve(std::min(units, batch_units + 2));
    auto flush = [&] {
        if (batch.empty()) return;
        text->append(*codec->encode(batch.data(), batch.size()));
        batch.clear();
    };
    for (const auto& piece : texts) {
        if (!batch.empty() && batch.size() + piece.size() + separator.size() > batch_units) flush();
        batch += piece;
        batch += separator;
    }
    flush();
    for (auto& c : *text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

flt::verdict page_text::classify(unsigned flags) const {
    if (!active || texts.empty() || !engines) return empty_verdict();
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
