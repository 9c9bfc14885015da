#pragma once
// Required look-ups for the configuration loaders: a missing key or a value of another kind fails
// the load with an error naming the key, never the value.
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace utility::json {

// `what` names the value in the error: "json - <what> must be an object".
const boost::json::object& as_object(const boost::json::value& v, std::string_view what);
const boost::json::array& as_array(const boost::json::value& v, std::string_view what);
std::string as_string(const boost::json::value& v, std::string_view what);

const boost::json::value& at(const boost::json::object& o, std::string_view key);
bool get_bool(const boost::json::object& o, std::string_view key);
std::string get_string(const boost::json::object& o, std::string_view key);
const boost::json::array& get_array(const boost::json::object& o, std::string_view key);
const boost::json::object& get_object(const boost::json::object& o, std::string_view key);
// Exact conversions only: 3.0 is 3; 2.5, -1 (for unsigned) and "1" are refused.
std::uint64_t get_uint64(const boost::json::object& o, std::string_view key);
std::int32_t get_int32(const boost::json::object& o, std::string_view key);

}  // namespace utility::json
