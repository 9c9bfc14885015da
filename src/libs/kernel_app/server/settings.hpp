#pragma once
// Required look-ups over a settings file. Every key a loader reaches must be present and of its kind;
// the error names the file and the key, never the value (values may be passwords or keys).
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

namespace kernel::settings {

class node {
public:
    // `file` names the settings file in errors; `path` is this value's place inside it.
    node(const boost::json::value& value, std::string file, std::string path = {});

    node at(std::string_view key) const;  // this must be an object holding the key
    std::vector<node> elements() const;   // this must be an array

    bool boolean() const;
    std::int32_t int32() const;  // an integral number within signed 32 bits
    std::string string() const;
    std::vector<std::string> strings() const;   // array of strings, in order
    std::set<std::string> string_set() const;   // array of strings, duplicates dropped

    const std::string& file() const noexcept { return file_; }

    // Fails the load with `error`, the loader's own text for a value it refuses; the line before it
    // names the file, this value's key path and, for a number or true/false, the value itself.
    [[noreturn]] void refuse(const std::string& error) const;

private:
    [[noreturn]] void fail(std::string_view must_be) const;
    const boost::json::object& object() const;

    const boost::json::value* value_;
    std::string file_;
    std::string path_;
};

// A settings file read whole as a JSON object, with its root as a node.
class document {
public:
    document(std::string path, boost::json::value value);
    node root() const& { return node(*value_, path_); }
    // A node refers into its document: one taken from a document that ends with the statement would dangle.
    node root() const&& = delete;
    const std::string& path() const noexcept { return path_; }

private:
    std::string path_;
    std::shared_ptr<const boost::json::value> value_;  // nodes point into it; copies share it
};

// Reads `folder`/`name` with the configuration file readers (size limit, JSON, object root).
document load(const std::string& folder, std::string_view name);

// `folder` + "/" + `name`, for the Linux folder strings of the installation.
std::string join(const std::string& folder, std::string_view name);

// Fails with `error`, the text for a file that gave nothing; the line before it names the file and
// says whether it is missing, cannot be read (and why) or is empty.
[[noreturn]] void refuse_file(const std::string& path, const std::string& error);

// The whole file as read. Only a regular file is read: one that cannot be opened, a folder, a device
// or a FIFO reads as empty. A file over 10 MiB fails with `op` + " - file is bigger than 10MB: " + path.
std::string read_text(const std::string& path, std::string_view op);

}  // namespace kernel::settings
