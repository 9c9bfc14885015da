#pragma once
// One-change variants of a JSON fixture: set or remove the value at a "/"-separated path whose parts
// are object keys or array indexes ("user_group/1/sid").
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace ostrany::test {

inline boost::json::value read_json_fixture(const std::string& relative) {
    const std::string path = std::string(OSTRANY_SOURCE_DIR) + "/tests/fixtures/" + relative;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("fixture missing: " + path);
    std::stringstream ss;
    ss << in.rdbuf();
    return boost::json::parse(ss.str());
}

// `replacement` is JSON text; no replacement removes the key or element.
inline boost::json::value edited(boost::json::value doc, const std::string& path,
                                 const std::optional<std::string>& replacement) {
    boost::json::value* at = &doc;
    std::string rest = path;
    while (true) {
        const auto slash = rest.find('/');
        const std::string part = rest.substr(0, slash);
        const bool last = slash == std::string::npos;
        if (at->is_array()) {
            auto& arr = at->as_array();
            const auto i = std::stoul(part);
            if (last) {
                if (replacement) arr.at(i) = boost::json::parse(*replacement);
                else arr.erase(arr.begin() + static_cast<std::ptrdiff_t>(i));
                return doc;
            }
            at = &arr.at(i);
        } else {
            auto& obj = at->as_object();
            if (last) {
                if (replacement) obj[part] = boost::json::parse(*replacement);
                else if (!obj.erase(part)) throw std::runtime_error("no key to remove: " + path);
                return doc;
            }
            at = &obj.at(part);
        }
        rest = rest.substr(slash + 1);
    }
}

}  // namespace ostrany::test
