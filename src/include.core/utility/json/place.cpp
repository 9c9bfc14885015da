#include "include.core/utility/json/place.hpp"

#include <array>
#include <mutex>

#include <boost/json/value.hpp>

namespace utility::json {

namespace {

struct notes {
    const void* refused = nullptr;
    std::string missing_key;
    const void* reached = nullptr;
};
thread_local notes current;

// An exception is known by its address and its text: the object is the same through `throw;` and
// exception_ptr rethrows, and the text guards against a later exception at a freed one's address.
struct kept {
    const void* exception = nullptr;
    std::string what;
    std::string place;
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

}  // namespace

namespace detail {

void note_refused(const void* value, std::string_view missing_key) noexcept {
    try {
        current.refused = value;
        current.missing_key.assign(missing_key.data(), missing_key.size());
    } catch (...) {
        current.refused = nullptr;
    }
}

void note_reached(const void* value) noexcept { current.reached = value; }

void clear_notes() noexcept {
    current.refused = nullptr;
    current.reached = nullptr;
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
            place += " at " + shown(path);
        } else if (path.clear(); current.reached && path_of(root, current.reached, path)) {
            place += " near " + shown(path);
        }
        clear_notes();
        std::lock_guard lock(kept_mutex);
        // An inner document (a file read while another one loads) has already said where.
        if (find_kept(e)) return;
        kept_places[next_kept] = kept{&e, e.what(), std::move(place)};
        next_kept = (next_kept + 1) % kept_places.size();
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

}  // namespace detail

std::string failure_place(const std::exception& e) {
    std::lock_guard lock(kept_mutex);
    const kept* k = find_kept(e);
    return k ? k->place : std::string();
}

}  // namespace utility::json
