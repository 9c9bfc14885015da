#pragma once
// The SHA-256 blocklist: a list of URL prefixes known only by their digests. A lookup hashes the text
// once, finishing a copy of the running state at every listed entry length, and searches the digest
// table for each; the shortest listed prefix wins. Matching is on the raw bytes.
//
// An engine is built whole from its files or not at all, and never changes afterwards: lookups take
// no lock and may run on any number of threads at once.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "libs.core/blacklist/format.hpp"

namespace blacklist {

struct result {
    bool found = false;
    std::string digest;  // 64 upper-case hexadecimal characters when found, else empty
};

class iloader {
public:
    virtual ~iloader() = default;
    // Reads every file: all digests, ascending and without repeats, into `out`; fills the lengths.
    virtual void load_digests(digest_table& out) = 0;
    virtual void copy_lengths(std::set<std::int32_t>& out) const = 0;
};

// Holds its files open from construction (a file that cannot be opened fails it) until it is destroyed.
class loader final : public iloader {
public:
    explicit loader(const std::set<std::string>& paths);
    ~loader() override;
    loader(const loader&) = delete;
    loader& operator=(const loader&) = delete;

    void load_digests(digest_table& out) override;
    void copy_lengths(std::set<std::int32_t>& out) const override;

private:
    struct file;
    std::vector<std::unique_ptr<file>> files_;  // in path order
    std::set<std::int32_t> lengths_;
};

class imatcher {
public:
    virtual ~imatcher() = default;
    virtual result match(std::string_view text) const = 0;
};

class engine_blacklist final : public imatcher {
public:
    explicit engine_blacklist(iloader& source);
    result match(std::string_view text) const override;

    std::size_t size() const { return digests_.size(); }

private:
    bool contains(const digest& d) const;

    digest_table digests_;
    std::vector<std::int32_t> lengths_;  // ascending
    // Most texts are not listed, and most of their digests are turned away by one bit of a table small
    // enough to stay in the cache: the bit of the digest's leading `filter_bits_` bits, set for every
    // listed digest (about one bit in sixteen).
    std::vector<std::uint64_t, utility::large_table_allocator<std::uint64_t>> filter_;
    unsigned filter_bits_ = 0;
    // Where the digests of one bucket start: the bucket of a digest is its leading `bucket_bits_` bits.
    // Uniform digests put about one in each, so a search reads one index slot and one digest.
    std::vector<std::uint32_t, utility::large_table_allocator<std::uint32_t>> index_;  // 2^bucket_bits_ + 1
    unsigned bucket_bits_ = 0;
};

struct loader_factory {
    // Opens every file at once, in path order.
    static std::shared_ptr<iloader> construct(const std::set<std::string>& paths);
};

struct engine_factory {
    // All reading happens here; the loader is let go (and its files closed) when the engine is built.
    static std::shared_ptr<engine_blacklist> construct(const std::shared_ptr<iloader>& source);
};

}  // namespace blacklist
