#pragma once
// The heuristics filter (filter_heu): judges a request head by its words (host, URL and Referer)
// against the heuristics phrase list and the dynamic text classifier.
#include <memory>
#include <string>
#include <string_view>

#include "include.core/flt/rules.hpp"
#include "libs.core/flt/filter.hpp"

namespace flt::heu {

class filter0 final : public request_filter<filter0> {
public:
    explicit filter0(const rule& r);

private:
    friend class request_filter<filter0>;
    verdict do_check_request(const std::shared_ptr<flt::engines>& engines, const scan_context& context,
                             const std::shared_ptr<br::request>& request) const;
    verdict check_phrases(const flt::engines& engines, const std::string& text) const;
    verdict check_dynamic(const flt::engines& engines, const std::string& text) const;

    const heu::rule rule_;
};

// Active when the phrase check or the dynamic check is switched on.
std::shared_ptr<filter0> factory(const rule& r);

// The words the checks read: the host, then the words of the full URL and of the Referer, each
// followed by one blank; with `decoded`, the URLs in the form servers that decode before routing read
// (http::matching_url) where they have one. Empty for a null request.
std::string build_text(const std::shared_ptr<br::request>& request, bool decoded = false);

// " host path-words[ query-words]": "/" in the path and the query's separators become blanks, one
// for one; empty for a text the URL parser refuses.
std::string url_words(std::string_view url);

}  // namespace flt::heu
