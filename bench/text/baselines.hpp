#pragma once
// What the HTML benchmarks measure beside their subject: the identity parse's adapter, and Gumbo, the
// peer, when it was found at build time.
#include <string>
#include <vector>

#ifdef OSTRANY_HAVE_GUMBO
#include <gumbo.h>
#endif

#include "bench/text/corpus.hpp"
#include "libs.core/html/parser.hpp"

namespace bench {

// Changes nothing: the parser writes every token back as it came.
class identity_adapter : public html::adapter {
public:
    bool on_token(html::token&) override { return false; }
    std::u16string head_insert() override { return {}; }
    std::u16string trailer() override { return {}; }
};

inline constexpr bool have_gumbo =
#ifdef OSTRANY_HAVE_GUMBO
    true;
#else
    false;
#endif

// Keeps the parses from being optimised away.
inline volatile int gumbo_sink = 0;

// The fastest of three runs of Gumbo's parse (it builds its tree) over the UTF-8 pages, in seconds; 0
// without Gumbo.
inline double gumbo_seconds(const std::vector<std::string>& utf8_pages) {
#ifdef OSTRANY_HAVE_GUMBO
    return best_seconds(3, [&] {
        for (const auto& s : utf8_pages) {
            GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, s.data(), s.size());
            gumbo_sink = out->root->type;
            gumbo_destroy_output(&kGumboDefaultOptions, out);
        }
    });
#else
    (void)utf8_pages;
    return 0;
#endif
}

}  // namespace bench
