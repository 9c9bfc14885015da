#pragma once
// Where a load failed: the line an administrator reads before the error itself, so "an item must be
// an object" comes with the file and the key path that hold the item.
// The required look-ups note the value they refused (and the object they last read a key of); a
// loader that checks what it read says which value it checks (`checking`); `located` turns the note
// into a key path while the file's document still exists, and keeps it beside the exception.
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/fwd.hpp>

namespace utility::json {

namespace detail {
// `value` is a boost::json::value, or the object that lacks `missing_key`.
void note_refused(const void* value, std::string_view missing_key = {}) noexcept;
// The object (or array item) a loader last read from.
void note_reached(const void* value) noexcept;
// How many refusals were noted on this thread: a check notes its own only when none came inside it.
std::uint64_t refusals() noexcept;
// A check of `value` failed: placed at it (`exact`) or near it, unless a refusal came since `since`.
void note_checked(const void* value, bool exact, std::uint64_t since) noexcept;
void clear_notes() noexcept;
void locate(const std::exception& e, const std::string& file, const boost::json::value& root) noexcept;
void locate(const std::exception& e, const std::string& file, const boost::json::object& root) noexcept;
void locate(const std::exception& e, const std::string& file, const boost::json::array& root) noexcept;
// Keeps `line` for `e`, the exception being handled; `place` is its settings place, empty for a line
// of another kind.
void keep(const std::exception& e, std::string place, std::string line) noexcept;

template <typename F>
decltype(auto) checked(const void* value, bool exact, F&& check) {
    const auto since = refusals();
    try {
        return std::forward<F>(check)();
    } catch (...) {
        note_checked(value, exact, since);
        throw;
    }
}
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

// Runs `check` over what a loader read from `value`, the value a look-up gave: a failure that leaves
// it is placed at `value`, unless a look-up inside it refused a value of its own.
template <typename F>
decltype(auto) checking(const boost::json::value& value, F&& check) {
    return detail::checked(&value, true, std::forward<F>(check));
}
// The same for a check over several keys of `object`: its failure is placed near the object.
template <typename F>
decltype(auto) checking_near(const boost::json::object& object, F&& check) {
    return detail::checked(&object, false, std::forward<F>(check));
}

// Fails a check of `value` with `error`, placed at the value.
[[noreturn]] void refuse(const boost::json::value& value, const std::string& error);
// Fails a check over several keys of `object` with `error`, placed near the object.
[[noreturn]] void refuse_near(const boost::json::object& object, const std::string& error);

// "<file> at <key path>" ("near" when the failure lies somewhere in that object or item, the file
// alone when not even that is known; "<file> at line L, column C: ..." for a document that is no JSON)
// for an exception that left a located load or a file read; empty for any other.
std::string failure_place(const std::exception& e);

// The line to read before `e`'s own text: "failed in settings file " and its place, or another line
// kept for it (which address a listener could not bind, and why); empty when there is none.
std::string failure_line(const std::exception& e);

// Throws `error` with `place` kept as its settings place.
template <typename Error>
[[noreturn]] void throw_at(std::string place, const Error& error) {
    try {
        throw error;
    } catch (const std::exception& e) {
        std::string line = "failed in settings file " + place;
        detail::keep(e, std::move(place), std::move(line));
        throw;
    }
}

// Keeps `line` as the failure line of `e`, the exception being handled, for a handler that rethrows
// it; an exception that has a line already keeps it.
void add_line(const std::exception& e, std::string line) noexcept;

}  // namespace utility::json
