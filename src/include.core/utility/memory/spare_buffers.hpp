#pragma once
// Zero-filled buffers of one size given back by the connections of a thread, for the next one that
// needs one: a connection per request, or a keep-alive connection taking a buffer for each request,
// would otherwise allocate and zero the whole buffer each time. Only the bytes written into a buffer
// are zeroed again when it comes back.
#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>

#include "include.core/utility/memory/thread_stash.hpp"

namespace utility {

template <std::size_t Size, std::size_t KeptMost>
class spare_buffers {
public:
    static constexpr std::size_t size = Size;

    static std::unique_ptr<char[]> take() {
        std::unique_ptr<char[]> buffer;
        if (stash::take(buffer, [](const std::unique_ptr<char[]>&) { return true; })) return buffer;
        return std::make_unique<char[]>(Size);
    }

    // `dirty`: how far it was written into. The buffer is kept or freed; `buffer` is empty after.
    static void give_back(std::unique_ptr<char[]>& buffer, std::size_t dirty) {
        if (!buffer) return;
        if (!stash::has_room()) {
            buffer.reset();
            return;
        }
        std::memset(buffer.get(), 0, dirty < Size ? dirty : Size);
        stash::keep(std::move(buffer));
    }

private:
    struct tag;
    using stash = thread_stash<tag, std::unique_ptr<char[]>, KeptMost>;
};

}  // namespace utility
