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

    // Back to blank, keeping the strings' storage, the attributes' too: their pairs wait in `spare_` for
    // the next tag's attributes, so a page of tags does not allocate and free a value string per attribute.
    void clear() {
        type = blank;
        modified = false;
        start = end = 0;
        force_quirks = false;
        self_closing = false;
        references = false;
        name.clear();
        for (auto& a : attributes) spare_.push_back(std::move(a));
        attributes.clear();
        public_id.clear();
        system_id.clear();
        data.clear();
    }

    // A new empty attribute at the end, on a spare pair's storage when there is one.
    attribute& add_attribute() {
        if (spare_.empty()) return attributes.emplace_back();
        attribute& a = attributes.emplace_back(std::move(spare_.back()));
        spare_.pop_back();
        a.first.clear();
        a.second.clear();
        return a;
    }

    // Member by member: the tokenizer's hold-back queue hands tokens back and forth per token.
    void swap(token& other) noexcept {
        using std::swap;
        swap(type, other.type);
        swap(modified, other.modified);
        swap(start, other.start);
        swap(end, other.end);
        swap(force_quirks, other.force_quirks);
        name.swap(other.name);
        attributes.swap(other.attributes);
        public_id.swap(other.public_id);
        system_id.swap(other.system_id);
        swap(self_closing, other.self_closing);
        data.swap(other.data);
        swap(references, other.references);
        spare_.swap(other.spare_);
    }

private:
    std::vector<attribute> spare_;
};

}  // namespace html
