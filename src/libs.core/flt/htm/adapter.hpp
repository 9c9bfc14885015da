#pragma once
// The page adapter: what the HTML parser shows every token of one page. It collects the page's
// readable text for classification, hides the elements that the policy's ad-block and privacy lists
// name by id or class, and gives the parser the user styles and scripts to insert before the head end
// tag and the comment that lists the hiding rules that matched. One adapter serves one page.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "include.core/flt/rules.hpp"
#include "libs.core/ads/hide.hpp"
#include "libs.core/flt/filter.hpp"
#include "libs.core/flt/htm/element.hpp"
#include "libs.core/html/parser.hpp"

namespace flt {
class engines;
}

namespace flt::htm {

// Which checks a page's classification runs (bits of the flags of page_text::classify).
inline constexpr unsigned check_phrases = 1;  // the weighted adult phrases against the maximum weight
inline constexpr unsigned check_dynamic = 2;  // the dynamic categories against the blocked ones

// The page-text part, which the classification reads after the walk. The text is laid out as a
// browser lays the page out: text runs of inline content join without a separator (so markup inside a
// word leaves the word whole), while block-level elements, line breaks, table cells, list items and
// each collected attribute value stand apart as pieces of their own.
struct page_text {
    bool active = false;  // phrase or dynamic classification asked for, and engines present
    bool debug = false;
    // The collected pieces in page order, as UTF-8 with ASCII letters lower-cased as the checks read
    // them, each followed by its separator (one space, or CR LF with `debug`): one buffer, so a page
    // of many short texts costs about its text and not a string per piece, nor a copy to classify.
    std::string texts;
    std::vector<std::uint32_t> ends;  // where each piece ends in `texts`, before its separator
    bool parse_links = false;
    flt::phr::rule phr;
    flt::dyn::rule dyn;
    flt::cats::rule cats;
    std::shared_ptr<flt::engines> engines;

    std::size_t pieces() const { return ends.size(); }
    std::string_view piece(std::size_t i) const;
    // Appends a piece of its own (nothing for an empty one) with its separator; its white space is
    // collapsed as `collapse` does. Inside a run of inline text it is placed after the run.
    void add(std::u16string_view piece);
    // Appends an attribute value as a piece of its own, collapsed, without an interim copy.
    void add_collapsed(std::u16string_view text) { append(text, false); }
    // Appends a run of inline text, collapsed: it continues the piece the last run began when no
    // boundary came between them (a space between them only where either had white space).
    void add_inline(std::u16string_view text) { append(text, true); }
    // The page's layout ends the piece here: the next text starts a piece of its own.
    void boundary() {
        if (!aside_ends_.empty()) place_aside();
        joinable_ = false;
        space_ = false;
    }
    // The page's end: pieces still set aside are placed.
    void finish() { boundary(); }

    // Room for the text of a page of `page_bytes`, so that collecting it does not move it around.
    void reserve(std::size_t page_bytes);
    // The collected text, joined (each piece followed by a space, or CR LF with `debug`), as UTF-8
    // with ASCII letters lower-cased; null when there is nothing to classify.
    const std::string* joined() const { return ends.empty() ? nullptr : &texts; }
    // Scores the collected text: the phrase check first, then the dynamic check, each as `flags`
    // asks. A block verdict of the HTML filter, or the empty verdict. A missing engine gives no
    // verdict for its check; errors of the codec and the engines pass on.
    flt::verdict classify(unsigned flags) const;

private:
    void append(std::u16string_view text, bool inline_text);
    void close_piece();  // ends the piece written last and adds its separator
    void place_aside();  // the pieces set aside, each with its separator, after the text
    bool joinable_ = false;  // the last piece was inline text and no boundary came since
    bool space_ = false;     // white space came after the last piece's text
    // Pieces of their own (attribute values) met inside a run of inline text wait here until the run
    // ends, so that an attribute cannot split the words around its element.
    std::string aside_;
    std::vector<std::uint32_t> aside_ends_;
    std::u16string scratch_;  // the text run being collapsed
    std::string encoded_;     // a piece outside ASCII, as UTF-8
};

// The hiding part.
struct page_hider {
    bool active = false;  // some list ids to apply, and engines present
    flt::urlb::rule ads;
    flt::urlb::rule privacy;
    flt::htm::options options;
    std::vector<ads::hide::answer> matches;  // one per hidden element, in page order
    std::shared_ptr<flt::engines> engines;
    std::string host;
};

// The injection part.
struct page_injector {
    bool active = false;  // styles or scripts asked for, and engines present
    bool adapt_css = false;
    bool adapt_js = false;
    std::shared_ptr<flt::engines> engines;
    std::string host;
    bool asked = false;  // the page's first head end tag has had its answer
};

class adapter final : public html::adapter {
public:
    // Null engines leave every part inactive: the adapter then changes nothing.
    adapter(std::shared_ptr<flt::engines> engines, const flt::htm::rule& rule, std::string host);

    bool on_token(html::token& t) override;
    std::u16string head_insert() override;
    std::u16string trailer() override;
    void end_of_page() override { text_.finish(); }

    const page_text& text() const { return text_; }
    // The walk is about to read a page of `bytes`.
    void expect_page(std::size_t bytes) {
        if (text_.active) text_.reserve(bytes);
    }
    const page_hider& hider() const { return hider_; }
    const page_injector& injector() const { return injector_; }

private:
    void collect_tag_texts(const html::token& t);
    void store(std::u16string piece);
    bool should_hide(const html::token& t);
    void rewrite_hidden(html::token& t) const;

    bool collects_content() const;  // the open script or style element's text is page text

    flt::htm::element element_;  // the tag should_hide describes to the hiding kernels
    bool in_script_ = false;
    bool in_style_ = false;
    flt::htm::options options_;
    page_text text_;
    page_hider hider_;
    page_injector injector_;
};

// A text with each run of white space (tab, LF, FF, CR, space) made one space between other units and
// dropped at both ends.
std::u16string collapse(std::u16string_view text);

// Whether the element `name` (lower case) breaks the flow of text where it starts and ends, as
// block-level elements, line breaks, table cells and list items do.
bool breaks_text(std::u16string_view name);

// The page text of an HTML body (its charset label as the response gives it) as the classification
// reads it: every piece the classification collects, with scripts and styles skipped; empty when the
// page has none. What was read before a fault of the parse still counts.
std::string page_text_of(const std::string& charset, const std::shared_ptr<const std::string>& body);

// An href split into words: runs of white space and of % & , - . / : ; = ? _ become one space.
std::u16string link_words(std::u16string_view href);

// Bytes decoded as UTF-8, each bad sequence one U+FFFD.
std::u16string decode_utf8(std::string_view bytes);

}  // namespace flt::htm
