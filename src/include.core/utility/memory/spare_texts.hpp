#pragma once
// Texts of a thread's forwarded heads and answers, given back once written, for the next one: a
// keep-alive connection would otherwise allocate and free the text of every request and answer, and
// an answer with a body of a kilobyte or more is past the allocator's small-block caches. A text that
// grew beyond `RoomMost` is freed rather than kept, so a thread holds at most KeptMost * RoomMost.
#include <cstddef>
#include <string>

namespace utility {

// `Tag` tells stashes of the same sizes apart.
template <typename Tag, std::size_t KeptMost, std::size_t RoomMost>
class spare_texts {
public:
    // An empty text with room for `room` characters: the last one given back that has it, else a new one.
    static std::string take(std::size_t room) {
        std::string text;
        if (!gone()) {
            auto& s = spares();
            for (std::size_t i = s.count; i-- > 0;) {
                if (s.kept[i].capacity() < room) continue;
                text = std::move(s.kept[i]);
                if (i != --s.count) s.kept[i] = std::move(s.kept[s.count]);
                text.clear();
                return text;
            }
        }
        text.reserve(room);
        return text;
    }

    // The text is kept or freed; `text` is empty and holds no room after.
    static void give_back(std::string& text) {
        std::string t = std::move(text);
        text = std::string();
        if (gone() || t.capacity() > RoomMost || t.capacity() <= std::string().capacity()) return;
        auto& s = spares();
        if (s.count == KeptMost) return;
        s.kept[s.count++] = std::move(t);
    }

private:
    struct kept_texts {
        std::string kept[KeptMost];
        std::size_t count = 0;
        // A text given back after its thread's spares are gone (at the thread's exit) is freed.
        ~kept_texts() { gone() = true; }
    };
    static bool& gone() {
        thread_local bool g = false;
        return g;
    }
    static kept_texts& spares() {
        thread_local kept_texts s;
        return s;
    }
};

// The stashes of the request heads forwarded to origins and of the answers written to browsers: apart,
// so that the short heads never take the answers' rooms. Every connection of a thread may have its
// text out at once (a readiness wake-up answers many of them in a row), so they keep a few dozen.
using spare_request_texts = spare_texts<struct request_texts_tag, 32, 16 * 1024>;
using spare_answer_texts = spare_texts<struct answer_texts_tag, 32, 16 * 1024>;

}  // namespace utility
