#pragma once
// A thread's store of at most KeptMost spare objects (buffers, texts) for the next user on that thread.
// Objects given back after the thread's store is gone (at the thread's exit) are not kept.
#include <cstddef>
#include <utility>

namespace utility {

template <typename Tag, typename T, std::size_t KeptMost>
class thread_stash {
public:
    // The last object kept for which `fits` holds, moved out; false when there is none.
    template <typename Fits>
    static bool take(T& out, Fits fits) {
        if (gone()) return false;
        auto& s = spares();
        for (std::size_t i = s.count; i-- > 0;) {
            if (!fits(s.kept[i])) continue;
            out = std::move(s.kept[i]);
            if (i != --s.count) s.kept[i] = std::move(s.kept[s.count]);
            return true;
        }
        return false;
    }
    // Whether one more object would be kept.
    static bool has_room() { return !gone() && spares().count < KeptMost; }
    // Keeps `object` when there is room (the caller asked has_room first).
    static void keep(T&& object) {
        auto& s = spares();
        if (s.count < KeptMost) s.kept[s.count++] = std::move(object);
    }

private:
    struct kept_objects {
        T kept[KeptMost];
        std::size_t count = 0;
        ~kept_objects() { gone() = true; }
    };
    static bool& gone() {
        thread_local bool g = false;
        return g;
    }
    static kept_objects& spares() {
        thread_local kept_objects s;
        return s;
    }
};

}  // namespace utility
