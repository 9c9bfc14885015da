#pragma once
// Folders of JSON category files (the manual and the AI categories): one file <label>.json per top-level
// label, an array of {"domain", "categories": [names]}. Domains are ASCII-lower-cased at load; a
// domain's mask is the OR of the bits of the names the category table knows.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "libs.core/cats/base.hpp"

namespace cats::json {

class engine final : public engine0 {
public:
    engine(const std::string& file, bool exact);
    std::uint64_t find_domain(std::string_view name) const override;

private:
    std::map<std::string, std::uint64_t, std::less<>> domains_;
};

class kernel final : public kernel0 {
public:
    explicit kernel(const std::string& folder);
    std::uint64_t detect_domain(std::string_view name) const override;

private:
    std::map<std::string, std::shared_ptr<engine>, std::less<>> engines_;
};

// Fails with "the passed in path is not a folder:<folder>" unless the folder exists.
std::shared_ptr<kernel> kernel_factory(const std::string& folder);
// Fails with "the passed in path is not a regular file:<file>" unless the file exists.
std::shared_ptr<engine> engine_factory(const std::string& file, bool exact);

}  // namespace cats::json
