#pragma once
// Zero-filled buffers of one size given back by the connections of a thread, for the next one that
// needs one: a connection per request, or a keep-alive connection taking a buffer for each request,
// would otherwise allocate and zero the whole buffer each time. Only the bytes written into a buffer
// are zeroed again when it comes back.
#include <cstddef>
#include <cstring>
#include <memory>

namespace utility {

template <std::size_t Size, std::size_t KeptMost>
class spare_buffers {
public:
    static constexpr std::size_t size = Size;

    static std::unique_ptr<char[]> take() {
        if (gone()) return std::make_unique<char[]>(Size);
        auto& s = spares();
        if (s.count == 0) return std::make_unique<char[]>(Size);
        return std::move(s.kept[--s.count]);
    }

    // `dirty`: how far it was written into. The buffer is kept or freed; `buffer` is empty after.
    static void give_back(std::unique_ptr<char[]>& buffer, std::size_t dirty) {
        if (!buffer) return;
        if (gone()) {
            buffer.reset();
            return;
        }
        auto& s = spares();
        if (s.count == KeptMost) {
            buffer.reset();
            return;
        }
        std::memset(buffer.get(), 0, dirty < Size ? dirty : Size);
        s.kept[s.count++] = std::move(buffer);
    }

private:
    struct kept_buffers {
        std::unique_ptr<char[]> kept[KeptMost];
        std::size_t count = 0;
        // A connection that goes after its thread's spares (at the thread's exit) frees its own.
        ~kept_buffers() { gone() = true; }
    };
    static bool& gone() {
        thread_local bool g = false;
        return g;
    }
    static kept_buffers& spares() {
        thread_local kept_buffers s;
        return s;
    }
};

}  // namespace utility
