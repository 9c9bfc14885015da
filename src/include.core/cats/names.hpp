#pragma once
// The category name table: configuration names categories by text, the engines and logs by mask bits.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cats {

struct category {
    std::uint32_t bit;       // mask value is 2^bit
    std::string_view name;   // lower-case ASCII
};

// Bits above this one never carry a category.
inline constexpr std::uint32_t highest_bit = 55;

// Every category of the table, in ascending bit order.
std::span<const category> categories() noexcept;

// The mask bit of one name, ASCII letters compared without case, nothing trimmed; 0 for an unknown name.
std::uint64_t category_to_bit(std::string_view name) noexcept;

// The mask of a list of names; unknown names add nothing.
std::uint64_t vector_to_int64(const std::vector<std::string>& names);

// Names of the categories the mask holds, in ascending bit order; bits without a category add nothing.
std::vector<std::string> int64_to_vector(std::uint64_t mask);

}  // namespace cats
