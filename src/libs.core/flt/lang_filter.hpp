#pragma once
// The language filter (filter_lang): reads the text of a successful textual response and blocks it
// when the weighted phrase list scores it at or above the policy's limit, or when the dynamic text
// classifier puts it in a blocked category. The full-text counterpart of the heuristics filter.
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "include.core/flt/rules.hpp"
#include "libs.core/flt/filter.hpp"

namespace flt::lang {

// The text of an HTML page as the page's classification reads it (laid out as a browser lays it out,
// UTF-8, ASCII letters lower-cased), from its body and its charset label.
using page_reader = std::string (*)(const std::string& charset, const std::shared_ptr<const std::string>& body);

class filter0 final : public response_filter<filter0> {
public:
    // Without a page reader an HTML body is read as its text with its references decoded.
    explicit filter0(const rule& r, page_reader pages = nullptr);

private:
    friend class response_filter<filter0>;
    bool do_wants_body(const std::shared_ptr<br::response>& response) const;
    verdict do_check_response(const std::shared_ptr<flt::engines>& engines, const scan_context& context,
                              const std::shared_ptr<br::request>& request, const std::shared_ptr<br::response>& response) const;
    verdict check_phrases(const flt::engines& engines, const std::string& text) const;

    const lang::rule rule_;
    const page_reader pages_;
};

std::shared_ptr<filter0> factory(const rule& r, page_reader pages = nullptr);

// Some entry of `scannable` is part of the media type, ASCII case ignored (an empty entry takes all).
bool is_scannable(const std::set<std::string>& scannable, std::string_view media_type);

// The body as ASCII-lower-cased UTF-8: taken as it is for an empty charset or one naming utf-8,
// otherwise converted from the charset. A label the converter does not open is looked up in the
// Encoding Standard's label table; when neither serves, the bytes are read as they are. Conversion
// errors pass on.
std::string extract_text(const std::string& charset, std::string_view body);

// The same text from a body the caller hands over: a body read as its bytes is folded where it lies,
// so a decoded body is not copied once more.
std::string extract_text_in_place(const std::string& charset, std::string body);

}  // namespace flt::lang
