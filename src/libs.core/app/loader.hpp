#pragma once
// Readers of application lists: each list is a folder holding apps.json, an array of definitions.
// A list is read and parsed whole when its loader is made; definitions are checked as they are taken.
#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "libs.core/app/definition.hpp"

namespace app {

class loader {
public:
    virtual ~loader() = default;
    // Fills `out` with the next definition; false when there are no more.
    virtual bool next(definition& out) = 0;
};

class single_loader final : public loader {
public:
    explicit single_loader(const std::string& folder);
    ~single_loader() override;
    bool next(definition& out) override;

private:
    std::string list_;
    std::string path_;
    std::unique_ptr<boost::json::array> items_;
    std::size_t position_ = 0;
};

// The lists of every folder, in ascending path order.
class multi_loader final : public loader {
public:
    explicit multi_loader(const std::set<std::string>& folders);
    bool next(definition& out) override;

private:
    std::vector<std::unique_ptr<single_loader>> loaders_;
    std::size_t current_ = 0;
};

struct multi_loader_factory {
    static std::shared_ptr<loader> construct(const std::set<std::string>& folders);
};

// The whole content of a regular file.
std::string load_file(const std::string& path);

}  // namespace app
