#include "include.core/utility/json/required.hpp"

#include <stdexcept>

#include <boost/json/value.hpp>

#include "include.core/utility/json/place.hpp"

namespace utility::json {

namespace {

[[noreturn]] void fail(const boost::json::value& v, std::string_view what, std::string_view must_be) {
    detail::note_refused(&v);
    throw std::runtime_error("json - " + std::string(what) + " must be " + std::string(must_be));
}

std::string key_name(std::string_view key) { return "key \"" + std::string(key) + "\""; }

template <typename N>
N number(const boost::json::object& o, std::string_view key, std::string_view must_be) {
    boost::system::error_code ec;
    const auto& v = at(o, key);
    const auto n = v.to_number<N>(ec);
    if (ec) fail(v, key_name(key), must_be);
    return n;
}

}  // namespace

const boost::json::object& as_object(const boost::json::value& v, std::string_view what) {
    if (!v.is_object()) fail(v, what, "an object");
    detail::note_reached(&v);
    return v.get_object();
}

const boost::json::array& as_array(const boost::json::value& v, std::string_view what) {
    if (!v.is_array()) fail(v, what, "an array");
    return v.get_array();
}

std::string as_string(const boost::json::value& v, std::string_view what) {
    if (!v.is_string()) fail(v, what, "a string");
    const auto& s = v.get_string();
    return std::string(s.data(), s.size());
}

const boost::json::value& at(const boost::json::object& o, std::string_view key) {
    const auto* found = o.if_contains(key);
    if (!found) {
        detail::note_refused(&o, key);
        throw std::runtime_error("json - " + key_name(key) + " is missing");
    }
    // A later failure that no check places lies somewhere in this object, not at this key.
    detail::note_reached(&o);
    return *found;
}

bool get_bool(const boost::json::object& o, std::string_view key) {
    const auto& v = at(o, key);
    if (!v.is_bool()) fail(v, key_name(key), "true or false");
    return v.get_bool();
}

std::string get_string(const boost::json::object& o, std::string_view key) { return as_string(at(o, key), key_name(key)); }

const boost::json::array& get_array(const boost::json::object& o, std::string_view key) {
    return as_array(at(o, key), key_name(key));
}

const boost::json::object& get_object(const boost::json::object& o, std::string_view key) {
    return as_object(at(o, key), key_name(key));
}

std::uint64_t get_uint64(const boost::json::object& o, std::string_view key) {
    return number<std::uint64_t>(o, key, "an unsigned integer within 64 bits");
}

std::int32_t get_int32(const boost::json::object& o, std::string_view key) {
    return number<std::int32_t>(o, key, "an integer within signed 32 bits");
}

}  // namespace utility::json
