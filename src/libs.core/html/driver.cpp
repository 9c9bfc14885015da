#include "libs.core/html/driver.hpp"

#include <string_view>

namespace html {

bool driver::next(token& t) {
    tokens_.next_token(t);
    if (t.type == token::start_tag) {
        const std::u16string_view n = t.name;
        if (n == u"title" || n == u"textarea")
            tokens_.set_state(state::rcdata);
        else if (n == u"style" || n == u"xmp" || n == u"iframe" || n == u"noembed" || n == u"noframes")
            tokens_.set_state(state::rawtext);
        else if (n == u"script")
            tokens_.set_state(state::script_data);
        else if (n == u"plaintext")
            tokens_.set_state(state::plaintext);
    }
    return t.type != token::eof;
}

std::vector<token> driver::all() {
    std::vector<token> out;
    token t;
    while (next(t)) out.push_back(t);
    out.push_back(t);
    return out;
}

}  // namespace html
