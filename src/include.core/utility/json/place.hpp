#pragma once
// Where in a settings file a load failed: the line an administrator reads before the error itself,
// so "an item must be an object" comes with the file and the key path that hold the item.
// The required look-ups note the value they refused (and the last key they found); `located` turns
// that into a key path while the file's document still exists, and keeps it beside the exception.
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/fwd.hpp>

namespace utility::json {

namespace detail {
// `value` is a boost::json::value, or the object that lacks `missing_key`.
void note_refused(const void* value, std::string_view missing_key = {}) noexcept;
void note_reached(const void* value) noexcept;
void clear_notes() noexcept;
void locate(const std::exception& e, const std::string& file, const boost::json::value& root) noexcept;
void locate(const std::exception& e, const std::string& file, const boost::json::object& root) noexcept;
void locate(const std::exception& e, const std::string& file, const boost::json::array& root) noexcept;
}  // namespace detail

// Runs `use` over the document `root` read from `file`; an exception that leaves it is rethrown as it
// is, with its place in the file kept for failure_place.
template <typename Root, typename F>
decltype(auto) located(const std::string& file, const Root& root, F&& use) {
    detail::clear_notes();
    try {
        return std::forward<F>(use)();
    } catch (const std::exception& e) {
        detail::locate(e, file, root);
        throw;
    }
}

// "<file> at <key path>" ("near" when only the last key found is known, the file alone when not even
// that) for an exception that left a located load; empty for any other.
std::string failure_place(const std::exception& e);

}  // namespace utility::json
