#include "include.core/utility/json/place.hpp"

#include <array>
#include <mutex>

#include <boost/json/value.hpp>

namespace utility::json {

namespace {

struct notes {
    const void* refused = nullptr;
    std::string missing_key;
    bool exact = true;  // false: the failure lies somewhere in the refused object
    std::uint64_t refusals = 0;
    const void* reached = nullptr;
};
thread_local notes current;

// An exception is known by its address: the object is the same through `throw;` and exception_ptr
// rethrows. The entry holds the exception, so no later one can take its address while the entry
// lasts; the text is checked too.
struct kept {
    std::exception_ptr held;
    const void* exception = nullptr;
    std::string what;
    std::string place;
    std::string line;
};
std::mutex kept_mutex;
std::array<kept, 16> kept_places;
std::size_t next_kept = 0;

kept* find_kept(const std::exception& e) {
    for (auto& k : kept_places)
        if (k.exception == &e && k.what == e.what()) return &k;
    return nullptr;
}

bool path_of(const boost::json::value& v, const void* target, std::string& path);

bool path_of(const boost::json::object& o, const void* target, std::string& path) {
    if (static_cast<const void*>(&o) == target) return true;
    for (const auto& [key, child] : o) {
        const auto size = path.size();
        path += ".";
        path.append(key.data(), key.size());
        if (path_of(child, target, path)) return true;
        path.resize(size);
    }
    return false;
}

bool path_of(const boost::json::array& a, const void* target, std::string& path) {
    if (static_cast<const void*>(&a) == target) return true;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto size = path.size();
        path += "[" + std::to_string(i) + "]";
        if (path_of(a[i], target, path)) return true;
        path.resize(size);
    }
    return false;
}

bool path_of(const boost::json::value& v, const void* target, std::string& path) {
    if (&v == target) return true;
    if (v.is_object()) return path_of(v.get_object(), target, path);
    if (v.is_array()) return path_of(v.get_array(), target, path);
    return false;
}

std::string shown(std::string path) {
    if (!path.empty() && path.front() == '.') path.erase(0, 1);
    return path.empty() ? std::string("the top") : path;
}

// Called while `e` is being handled.
void keep_locked(const std::exception& e, std::string place, std::string line) {
    kept_places[next_kept] = kept{std::current_exception(), &e, e.what(), std::move(place), std::move(line)};
    next_kept = (next_kept + 1) % kept_places.size();
}

}  // namespace

namespace detail {

void note_refused(const void* value, std::string_view missing_key) noexcept {
    try {
        current.refused = value;
        current.exact = true;
        current.missing_key.assign(missing_key.data(), missing_key.size());
        ++current.refusals;
    } catch (...) {
        current.refused = nullptr;
    }
}

void note_reached(const void* value) noexcept { current.reached = value; }

std::uint64_t refusals() noexcept { return current.refusals; }

void note_checked(const void* value, bool exact, std::uint64_t since) noexcept {
    if (current.refusals != since) return;  // a look-up inside the check said where, more exactly
    note_refused(value);
    current.exact = exact;
}

void clear_notes() noexcept {
    current.refused = nullptr;
    current.reached = nullptr;
    current.exact = true;
    current.missing_key.clear();
}

namespace {

template <typename Root>
void locate_in(const std::exception& e, const std::string& file, const Root& root) noexcept {
    try {
        std::string place = file;
        std::string path;
        if (current.refused && path_of(root, current.refused, path)) {
            if (!current.missing_key.empty()) path += "." + current.missing_key;
            place += (current.exact ? " at " : " near ") + shown(path);
        } else if (path.clear(); current.reached && path_of(root, current.reached, path)) {
            // Only the object last read from is known: the failure lies somewhere in it.
            place += " near " + shown(path);
        }
        clear_notes();
        std::lock_guard lock(kept_mutex);
        // An inner document (a file read while another one loads) has already said where.
        if (find_kept(e)) return;
        std::string line = "failed in settings file " + place;
        keep_locked(e, std::move(place), std::move(line));
    } catch (...) {
        // The place is a help; the failure itself goes on as it is.
    }
}

}  // namespace

void locate(const std::exception& e, const std::string& file, const boost::json::value& root) noexcept {
    locate_in(e, file, root);
}
void locate(const std::exception& e, const std::string& file, const boost::json::object& root) noexcept {
    locate_in(e, file, root);
}
void locate(const std::exception& e, const std::string& file, const boost::json::array& root) noexcept {
    locate_in(e, file, root);
}

void keep(const std::exception& e, std::string place, std::string line) noexcept {
    try {
        std::lock_guard lock(kept_mutex);
        if (auto* k = find_kept(e)) {
            k->place = std::move(place);
            k->line = std::move(line);
            return;
        }
        keep_locked(e, std::move(place), std::move(line));
    } catch (...) {
    }
}

}  // namespace detail

void refuse(const boost::json::value& value, const std::string& error) {
    detail::note_refused(&value);
    throw std::runtime_error(error);
}

void refuse_near(const boost::json::object& object, const std::string& error) {
    detail::note_checked(&object, false, detail::refusals());
    throw std::runtime_error(error);
}

std::string failure_place(const std::exception& e) {
    std::lock_guard lock(kept_mutex);
    const kept* k = find_kept(e);
    return k ? k->place : std::string();
}

std::string failure_line(const std::exception& e) {
    std::lock_guard lock(kept_mutex);
    const kept* k = find_kept(e);
    return k ? k->line : std::string();
}

void add_line(const std::exception& e, std::string line) noexcept {
    try {
        std::lock_guard lock(kept_mutex);
        if (find_kept(e)) return;
        keep_locked(e, {}, std::move(line));
    } catch (...) {
    }
}

}  // namespace utility::json
