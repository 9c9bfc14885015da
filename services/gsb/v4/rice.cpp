#include "services/gsb/v4/rice.hpp"

namespace gsb::v4 {
namespace {

class bit_reader {
public:
    explicit bit_reader(std::string_view data) : data_(data) {}
    bool next(unsigned& bit) {
        if (pos_ >= data_.size() * 8) return false;
        bit = (static_cast<unsigned char>(data_[pos_ / 8]) >> (pos_ % 8)) & 1u;
        ++pos_;
        return true;
    }
    std::size_t left() const { return data_.size() * 8 - pos_; }

private:
    std::string_view data_;
    std::size_t pos_ = 0;
};

}  // namespace

bool rice_decode(std::int64_t first_value, int k, std::int64_t n, std::string_view data,
                 std::vector<std::uint32_t>& out, std::string& why) {
    out.clear();
    if (first_value < 0 || first_value > 0xFFFFFFFFll) {
        why = "Rice first value out of range";
        return false;
    }
    out.push_back(static_cast<std::uint32_t>(first_value));
    if (n == 0) return true;
    if (n < 0 || k < 0 || k > 31) {
        why = "Rice parameters out of range";
        return false;
    }
    bit_reader bits(data);
    // Every entry takes at least k + 1 bits: a count beyond that is refused before anything is reserved.
    if (static_cast<std::uint64_t>(n) > bits.left() / static_cast<unsigned>(k + 1)) {
        why = "Rice data shorter than its entry count";
        return false;
    }
    out.reserve(static_cast<std::size_t>(n) + 1);
    std::uint64_t value = static_cast<std::uint64_t>(first_value);
    for (std::int64_t i = 0; i < n; ++i) {
        std::uint64_t q = 0;
        unsigned bit = 0;
        while (true) {
            if (!bits.next(bit)) {
                why = "Rice data ends inside a quotient";
                return false;
            }
            if (bit == 0) break;
            if (++q > (0xFFFFFFFFull >> k)) {
                why = "Rice value out of range";
                return false;
            }
        }
        std::uint64_t r = 0;
        for (int b = 0; b < k; ++b) {
            if (!bits.next(bit)) {
                why = "Rice data ends inside a remainder";
                return false;
            }
            r |= static_cast<std::uint64_t>(bit) << b;
        }
        value += (q << k) + r;
        if (value > 0xFFFFFFFFull) {
            why = "Rice value out of range";
            return false;
        }
        out.push_back(static_cast<std::uint32_t>(value));
    }
    return true;
}

}  // namespace gsb::v4
