#include "libs/network_origin/basic_conn.hpp"

#include <cstring>

#include "include.core/records/proxy_error.hpp"

namespace network::origin::detail {

namespace {
// Bytes lent for one use, given back (zeroed) however the use ends.
struct lent_for_now {
    read_buffers& buffers;
    std::string_view bytes;
    ~lent_for_now() { buffers.give_back(); }
};
}  // namespace

void read_buffers::take(std::string& out, std::size_t n, const char* source) {
    const lent_for_now lent{*this, lend(n, source)};
    out.append(lent.bytes);
}

void read_buffers::take_with(std::size_t n, const std::function<void(std::string_view)>& use, const char* source) {
    const lent_for_now lent{*this, lend(n, source)};
    use(lent.bytes);
}

void read_buffers::throw_lent() {
    throw proxy_error("src/libs/network_origin/read_buffers", __LINE__, "a read started while the last one's bytes are lent");
}

std::string_view read_buffers::lend(std::size_t n, const char* source) {
    char* from = last_ != nullptr ? last_ : head_.get();
    const std::size_t capacity = from == head_.get() ? head_size : pump_read_size;
    if (n == 0) throw proxy_error(source, __LINE__, "bytes_transferred is zero");
    if (n > capacity) throw proxy_error(source, __LINE__, "bytes_transferred is larger than the read buffer");
    if (lent_ != nullptr) throw proxy_error(source, __LINE__, "the last read's bytes are lent already");
    lent_ = from;
    lent_size_ = n;
    return {from, n};
}

void read_buffers::give_back() {
    if (lent_ == nullptr) return;
    std::memset(std::exchange(lent_, nullptr), 0, std::exchange(lent_size_, 0));
    if (!pump_) drop_pump_buffer();
}

}  // namespace network::origin::detail
