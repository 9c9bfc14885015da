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

// One row: its mask and where its domain lies in the mapped view (40 bits of offset, 24 of length).
struct index_entry {
    std::int64_t mask;
    std::uint64_t where;

    std::size_t offset() const { return static_cast<std::size_t>(where >> 24); }
    std::size_t length() const { return static_cast<std::size_t>(where & 0xFFFFFF); }
};

// One CSV file: its rows in file order.
class engine final : public engine0 {
public:
    engine(mapped_file file, bool exact);
    std::uint64_t find_domain(std::string_view name) const override;
    std::size_t rows() const { return index_.size(); }
    // Bytes the index holds (capacity included).
    std::size_t index_bytes() const {
        return index_.capacity() * sizeof(index_entry) + keys_.capacity() * sizeof(std::uint64_t);
    }

private:
    void build_index(std::string_view view);
    // One line of two fields; `comma` is where the first ends.
    void parse_row(std::string_view line, std::size_t comma);
    std::string_view domain(std::size_t row) const { return {base_ + index_[row].offset(), index_[row].length()}; }

    mapped_file file_;  // outlives the index, which points into it (members are destroyed in reverse)
    const char* base_ = nullptr;
    // The first eight bytes of each row's domain, big-endian and zero-padded, beside the rows: the
    // bisection compares these dense keys and reads a domain's text only when two keys are equal.
    std::vector<std::uint64_t> keys_;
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
