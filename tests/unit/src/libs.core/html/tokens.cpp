#include "tests/unit/src/libs.core/html/tokens.hpp"

#include <memory>

#include "libs.core/html/driver.hpp"
#include "libs.core/i8n/codec.hpp"

namespace ostrany::test {

std::vector<html::token> tokenize(const std::u16string& text, html::state initial, const std::u16string& last) {
    auto in = std::make_shared<html::input>(std::make_shared<const std::u16string>(text));
    html::tokenizer tk(in);
    tk.set_state(initial);
    tk.set_last_start_tag(last);
    std::vector<html::token> out;
    for (;;) {
        html::token t;
        tk.next_token(t);
        out.push_back(t);
        if (t.type == html::token::eof) return out;
    }
}

std::vector<html::token> drive(const std::u16string& text) {
    html::driver d(std::make_shared<html::input>(std::make_shared<const std::u16string>(text)));
    return d.all();
}

std::string span_fault(const std::u16string& text, const std::vector<html::token>& tokens) {
    std::uint64_t at = 0;
    std::u16string joined;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const auto& t = tokens[i];
        if (t.start != at || t.end < t.start || t.end > text.size())
            return "token " + std::to_string(i) + " spans " + std::to_string(t.start) + ".." + std::to_string(t.end) +
                   ", expected to start at " + std::to_string(at);
        joined.append(text, t.start, t.end - t.start);
        at = t.end;
    }
    if (at != text.size()) return "spans end at " + std::to_string(at) + " of " + std::to_string(text.size());
    if (joined != text) return "joined spans differ from the text";
    return "";
}

std::u16string u16(std::string_view utf8) {
    return *i8n::codec_factory::create("utf-8")->decode(utf8.data(), utf8.size());
}

std::string u8(std::u16string_view text) {
    return *i8n::codec_factory::create("utf-8")->encode(text.data(), text.size());
}

}  // namespace ostrany::test
