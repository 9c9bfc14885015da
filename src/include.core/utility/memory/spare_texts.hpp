#pragma once
// Texts of a thread's forwarded heads and answers, given back once written, for the next one: a
// keep-alive connection would otherwise allocate and free the text of every request and answer, and
// an answer with a body of a kilobyte or more is past the allocator's small-block caches. A text that
// grew beyond `RoomMost` is freed rather than kept, so a thread holds at most KeptMost * RoomMost.
#include <cstddef>
#include <string>
#include <utility>

#include "include.core/utility/memory/thread_stash.hpp"

namespace utility {

// `Tag` tells stashes of the same sizes apart.
template <typename Tag, std::size_t KeptMost, std::size_t RoomMost>
class spare_texts {
public:
    // An empty text with room for `room` characters: the last one given back that has it, else a new one.
    static std::string take(std::size_t room) {
        std::string text;
        if (stash::take(text, [room](const std::string& t) { return t.capacity() >= room; })) {
            text.clear();
            return text;
        }
        text.reserve(room);
        return text;
    }

    // The text is kept or freed; `text` is empty and holds no room after.
    static void give_back(std::string& text) {
        std::string t = std::move(text);
        text = std::string();
        if (t.capacity() > RoomMost || t.capacity() <= std::string().capacity() || !stash::has_room()) return;
        stash::keep(std::move(t));
    }

private:
    using stash = thread_stash<Tag, std::string, KeptMost>;
};

// The stashes of the request heads forwarded to origins and of the answers written to browsers: apart,
// so that the short heads never take the answers' rooms. Every connection of a thread may have its
// text out at once (a readiness wake-up answers many of them in a row), so they keep a few dozen.
using spare_request_texts = spare_texts<struct request_texts_tag, 32, 16 * 1024>;
using spare_answer_texts = spare_texts<struct answer_texts_tag, 32, 16 * 1024>;

}  // namespace utility
