#pragma once
// The dynamic-classifier step that the heuristics, language and HTML filters share: the text
// classifier's answer as a category mask and a readable detail, and the trust rules that decide
// whether the adult checks run for a request at all.
#include <cstdint>
#include <memory>
#include <string>

#include "include.core/flt/rules.hpp"
#include "libs.core/flt/filter.hpp"

namespace text_classifier {
class iclassifier;
}

namespace flt {

// Trusting is on, the request has categories, and every one of them is trusted. An uncategorized
// request is never trusted.
bool is_trusted(const flt::trust& trust, std::int64_t categories);

namespace dyn {

struct result {
    std::uint64_t categories = 0;  // category mask of the entries that counted
    std::string detail;            // "<name>:<percent>:<explanation>" items joined with ";"
};

// Whether the dynamic check runs for a request of `categories` (`trusted` as is_trusted gives it):
// classify type 0 only uncategorized requests, 1 those too and the untrusted ones, 2 every request.
// False while the rule is not enabled.
bool applies(const rule& r, bool trusted, std::int64_t categories);

// Classifies `text`. Entries with an empty explanation, a probability below the rule's (equal
// counts) or a name without a category bit are left out; the others are taken in name order. The
// empty result for a null classifier or an empty text. The rule's `enabled` and `classify_type` are
// the callers' business. Errors of the classifier pass on.
result check(const rule& r, const std::shared_ptr<text_classifier::iclassifier>& classifier, const std::string& text);

// The block of filter `code` when the result holds one of the `blocked` categories: "dynamic_" and
// the result's whole mask in signed decimal, with its detail; the empty verdict otherwise.
verdict blocking_verdict(std::uint32_t code, result r, std::uint64_t blocked);

}  // namespace dyn
}  // namespace flt
