#pragma once
// The downloaded category database: a folder holding index.json and one CSV file per top-level label,
// each file sorted by domain in byte order. The files are mapped read-only and indexed in place: the
// index holds a mask and a pointer and length per row and copies no text. Names compare byte for byte.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs.core/cats/base.hpp"

namespace boost::interprocess {
class file_mapping;
class mapped_region;
}  // namespace boost::interprocess

namespace cats::csv {

// A whole file mapped read-only; a file of zero bytes has no mapping and an empty view.
struct mapped_file {
    std::string path;
    std::shared_ptr<boost::interprocess::file_mapping> mapping;
    std::shared_ptr<boost::interprocess::mapped_region> view;

    std::string_view bytes() const;
};

struct index_entry {
    std::int64_t mask;
    const char* domain;
    std::size_t length;

    std::string_view name() const { return {domain, length}; }
};

// One CSV file: its rows in file order.
class engine final : public engine0 {
public:
    engine(mapped_file file, bool exact);
    std::uint64_t find_domain(std::string_view name) const override;
    std::size_t rows() const { return index_.size(); }
    // Bytes the index holds (capacity included).
    std::size_t index_bytes() const { return index_.capacity() * sizeof(index_entry); }

private:
    void build_index(std::string_view view);
    void parse_row(std::string_view line);

    mapped_file file_;  // outlives the index, which points into it (members are destroyed in reverse)
    std::vector<index_entry> index_;
};

// The folder: one engine per label of the index.
class kernel final : public kernel0 {
public:
    explicit kernel(const std::string& folder);
    std::uint64_t detect_domain(std::string_view name) const override;
    const std::map<std::string, std::shared_ptr<engine>, std::less<>>& engines() const { return engines_; }

private:
    std::map<std::string, std::shared_ptr<engine>, std::less<>> engines_;
};

// Fails with "the passed in path is not a folder:<folder>" unless the folder exists.
std::shared_ptr<kernel> kernel_factory(const std::string& folder);
std::shared_ptr<engine> engine_factory(const std::string& file, bool exact);

}  // namespace cats::csv
