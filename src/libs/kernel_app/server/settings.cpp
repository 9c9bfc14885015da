#include "libs/kernel_app/server/settings.hpp"

#include "include.core/utility/json/json.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "include.core/utility/json/place.hpp"

namespace kernel::settings {

document::document(std::string path, boost::json::value value)
    : path_(std::move(path)), value_(std::make_shared<const boost::json::value>(std::move(value))) {}

document load(const std::string& folder, std::string_view name) {
    std::string path = join(folder, name);
    boost::json::value value(utility::json::load_object(path));
    return document(std::move(path), std::move(value));
}

node::node(const boost::json::value& value, std::string file, std::string path)
    : value_(&value), file_(std::move(file)), path_(std::move(path)) {}

void node::fail(std::string_view must_be) const {
    throw std::runtime_error(file_ + ": \"" + (path_.empty() ? std::string("(root)") : path_) + "\" must be " +
                             std::string(must_be));
}

void node::refuse(const std::string& error) const {
    std::string place = file_ + " at " + (path_.empty() ? std::string("the top") : path_);
    // Numbers and switches only: a text may be a password or a key.
    if (value_->is_number() || value_->is_bool()) place += " (value " + boost::json::serialize(*value_) + ")";
    utility::json::throw_at(std::move(place), std::runtime_error(error));
}

const boost::json::object& node::object() const {
    if (!value_->is_object()) fail("an object");
    return value_->get_object();
}

node node::at(std::string_view key) const {
    const auto& obj = object();
    const std::string path = path_.empty() ? std::string(key) : path_ + "." + std::string(key);
    const auto* found = obj.if_contains(key);
    if (!found) throw std::runtime_error(file_ + ": \"" + path + "\" is missing");
    return node(*found, file_, path);
}

std::vector<node> node::elements() const {
    if (!value_->is_array()) fail("an array");
    const auto& arr = value_->get_array();
    std::vector<node> out;
    out.reserve(arr.size());
    for (std::size_t i = 0; i < arr.size(); ++i) out.emplace_back(arr[i], file_, path_ + "[" + std::to_string(i) + "]");
    return out;
}

bool node::boolean() const {
    if (!value_->is_bool()) fail("true or false");
    return value_->get_bool();
}

std::int32_t node::int32() const {
    boost::json::error_code ec;
    // Exact conversion only: 2.5, 3000000000 and "1" are refused, 8.0 is 8.
    const auto n = value_->to_number<std::int32_t>(ec);
    if (ec) fail("an integer within signed 32 bits");
    return n;
}

std::string node::string() const {
    if (!value_->is_string()) fail("a string");
    const auto& s = value_->get_string();
    return std::string(s.data(), s.size());
}

std::vector<std::string> node::strings() const {
    std::vector<std::string> out;
    for (const auto& e : elements()) out.push_back(e.string());
    return out;
}

std::set<std::string> node::string_set() const {
    std::set<std::string> out;
    for (const auto& e : elements()) out.insert(e.string());
    return out;
}

namespace {

std::string unread_reason(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        const int e = errno;
        if (e == ENOENT || e == ENOTDIR) return "which is missing";
        return std::string("which cannot be read: ") + std::strerror(e);
    }
    if (!S_ISREG(st.st_mode)) return "which cannot be read: it is not a regular file";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::string("which cannot be read: ") + std::strerror(errno);
    ::close(fd);
    if (st.st_size == 0) return "which is empty";
    return "which cannot be read";
}

}  // namespace

void refuse_file(const std::string& path, const std::string& error) {
    utility::json::throw_at(path + ", " + unread_reason(path), std::runtime_error(error));
}

std::string join(const std::string& folder, std::string_view name) {
    return (std::filesystem::path(folder) / std::filesystem::path(name)).string();
}

std::string read_text(const std::string& path, std::string_view op) {
    std::string text;
    if (!utility::json::read_regular_file(path, text, utility::json::max_contents)) return {};
    if (text.size() > utility::json::max_contents)
        throw std::runtime_error(std::string(op) + " - file is bigger than 10MB: " + path);
    return text;
}

}  // namespace kernel::settings
