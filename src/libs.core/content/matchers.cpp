#include "libs.core/content/matchers.hpp"

#include <stdexcept>

#include <re2/re2.h>

#include "include.core/utility/text/text.hpp"

namespace contents {

using utility::text::ascii_lower;

std::string exact::match(const std::string& text) const {
    const auto it = items_.find(ascii_lower(text));
    return it == items_.end() ? std::string() : *it;
}

regex::regex(const std::set<std::string>& patterns) {
    RE2::Options options;
    options.set_log_errors(false);
    options.set_case_sensitive(true);
    // Names are matched byte by byte, whatever their encoding.
    options.set_encoding(RE2::Options::EncodingLatin1);
    for (const std::string& p : patterns) {
        auto compiled = std::make_shared<const re2::RE2>(p, options);
        if (!compiled->ok())
            throw std::runtime_error("contents::regex_factory - invalid pattern \"" + p + "\": " + compiled->error());
        patterns_.emplace_back(std::move(compiled), p);
    }
}

std::string regex::match(const std::string& text) const {
    const std::string folded = ascii_lower(text);
    for (const auto& [re, source] : patterns_)
        if (RE2::FullMatch(folded, *re)) return source;
    return {};
}

std::shared_ptr<exact_engine> exact_factory(const std::set<std::string>& items) {
    return std::make_shared<exact>(items);
}

std::shared_ptr<regex_engine> regex_factory(const std::set<std::string>& patterns) {
    return std::make_shared<regex>(patterns);
}

}  // namespace contents
