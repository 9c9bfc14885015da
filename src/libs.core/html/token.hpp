#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace html {

// One token with the span of source text it was read from (offsets in UTF-16 code units).
struct token {
    enum kind : std::int32_t { blank = 0, doctype = 1, start_tag = 2, end_tag = 3, character = 4, comment = 5, eof = 6 };
    using attribute = std::pair<std::u16string, std::u16string>;

    kind type = blank;
    bool modified = false;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool force_quirks = false;
    std::u16string name;  // tag or DOCTYPE name, or the text of a character token
    std::vector<attribute> attributes;
    std::u16string public_id;
    std::u16string system_id;
    bool self_closing = false;
    std::u16string data;  // comment text
    // A character token read where character references count (data, RCDATA): its text holds them
    // as written, and readers of the text decode them.
    bool references = false;

    // Back to blank, keeping the strings' storage.
    void clear() {
        type = blank;
        modified = false;
        start = end = 0;
        force_quirks = false;
        self_closing = false;
        references = false;
        name.clear();
        attributes.clear();
        public_id.clear();
        system_id.clear();
        data.clear();
    }
};

}  // namespace html
