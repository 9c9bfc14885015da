#pragma once
// A list of small numbers under fixed keys, made once with a 0 in each number's place. Most timings are
// 0 ms: a list whose numbers are all one digit is then the frame copied with its digits set, one copy
// rather than an item at a time. The access-log line and the informational headers both write such lists.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace utility::text {

template <std::size_t N>
class digit_frame {
public:
    // `open`, then for each number from `first` on the key text `key(i)` and a 0, then `close`.
    template <typename Key>
    digit_frame(std::string_view open, Key key, std::size_t first, std::string_view close) : first_(first) {
        text_.assign(open);
        for (std::size_t i = first; i < N; ++i) {
            text_.append(key(i));
            at_[i] = text_.size();
            text_ += '0';
        }
        text_.append(close);
    }

    const std::string& text() const noexcept { return text_; }

    // Whether every number from `first` on is one digit, so that `set_digits` may write them.
    template <typename Number>
    bool fits(const std::array<Number, N>& values) const noexcept {
        for (std::size_t i = first_; i < N; ++i)
            if (std::cmp_less(values[i], 0) || std::cmp_greater(values[i], 9)) return false;
        return true;
    }

    // Writes the digits into `copy`, the start of a copy of `text()`; only after `fits`.
    template <typename Number>
    void set_digits(char* copy, const std::array<Number, N>& values) const noexcept {
        for (std::size_t i = first_; i < N; ++i) copy[at_[i]] = static_cast<char>('0' + values[i]);
    }

private:
    std::string text_;
    std::array<std::size_t, N> at_{};
    std::size_t first_;
};

}  // namespace utility::text
