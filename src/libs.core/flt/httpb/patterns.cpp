#include "libs.core/flt/httpb/patterns.hpp"

#include <algorithm>
#include <stdexcept>

#include <re2/re2.h>
#include <re2/set.h>

namespace httpb {

struct pattern_list::compiled {
    std::vector<std::unique_ptr<const RE2>> patterns;
    std::vector<std::string> texts;
    std::unique_ptr<RE2::Set> set;  // null when the patterns could not be combined
};

namespace {

RE2::Options options_for(bool case_sensitive) {
    RE2::Options o;
    o.set_log_errors(false);
    o.set_case_sensitive(case_sensitive);
    return o;
}

}  // namespace

pattern_list::pattern_list() : compiled_(std::make_unique<const compiled>()) {}
pattern_list::~pattern_list() = default;
pattern_list::pattern_list(pattern_list&&) noexcept = default;
pattern_list& pattern_list::operator=(pattern_list&&) noexcept = default;

pattern_list::pattern_list(const std::map<std::string, std::string>& patterns, bool case_sensitive) {
    auto c = std::make_unique<compiled>();
    const auto options = options_for(case_sensitive);
    for (const auto& [pattern, text] : patterns) {
        auto re = std::make_unique<const RE2>(pattern, options);
        if (!re->ok()) throw std::runtime_error("httpb::engine - invalid regular expression '" + pattern + "': " + re->error());
        c->patterns.push_back(std::move(re));
        c->texts.push_back(text);
    }
    if (!c->patterns.empty()) {
        auto set = std::make_unique<RE2::Set>(options, RE2::ANCHOR_BOTH);
        bool ok = true;
        for (const auto& [pattern, text] : patterns) {
            if (set->Add(pattern, nullptr) < 0) {
                ok = false;
                break;
            }
        }
        if (ok && set->Compile()) c->set = std::move(set);
    }
    compiled_ = std::move(c);
}

bool pattern_list::empty() const { return compiled_->patterns.empty(); }

hit pattern_list::find_each(std::string_view subject) const {
    const auto& c = *compiled_;
    for (std::size_t i = 0; i < c.patterns.size(); ++i)
        if (RE2::FullMatch(subject, *c.patterns[i])) return {true, c.texts[i]};
    return {};
}

hit pattern_list::find(std::string_view subject) const {
    const auto& c = *compiled_;
    if (c.patterns.empty()) return {};
    if (!c.set) return find_each(subject);
    std::vector<int> matched;
    RE2::Set::ErrorInfo info{};
    if (c.set->Match(subject, &matched, &info)) {
        const auto first = static_cast<std::size_t>(*std::min_element(matched.begin(), matched.end()));
        return {true, c.texts[first]};
    }
    if (info.kind == RE2::Set::kNoError) return {};
    return find_each(subject);
}

}  // namespace httpb
