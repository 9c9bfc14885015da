#include "libs.core/flt/filter.hpp"

#include <limits>
#include <utility>

namespace flt {

namespace {

// A moved-from string is only "valid but unspecified": the source is emptied on purpose.
void clear_texts(verdict& v) {
    v.param1.clear();
    v.param2.clear();
    v.debug.clear();
}

}  // namespace

verdict verdict::take(verdict& source) {
    verdict v(std::move(source));
    clear_texts(source);
    return v;
}

verdict& verdict::assign(verdict& source) {
    if (this != &source) {
        *this = std::move(source);
        clear_texts(source);
    }
    return *this;
}

bool is_success_status(const br::response& response) {
    const auto code = static_cast<std::uint32_t>(response.code);
    return code / 200 == 1 && code % 200 <= 99;
}

bool is_success_status(const std::shared_ptr<br::response>& response) {
    return response && is_success_status(*response);
}

std::uint32_t elapsed_ms(std::chrono::nanoseconds span) {
    const auto ms = span.count() / 1000000;
    if (ms <= 0) return 0;
    if (ms > std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(ms);
}

}  // namespace flt
