#pragma once
// The URL block engine of one ad-block or privacy list: the list is read once into a block and an
// exception index; rules with keys stay a key and a line offset until a request first needs them.
// An engine never changes after construction apart from publishing lazily loaded rules and
// compiled expressions, so `match` takes no lock and may run on many threads at once.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs.core/ads/rules.hpp"
#include "libs.core/ads/tlds.hpp"

namespace ads::block {

struct request {
    std::string url;
    std::string host;
    std::string referer;
    std::string content_type;
    std::string accept;
    bool xmlhttprequest = false;
    bool document_hint = false;
};

struct result {
    std::string list_id;  // empty when the request is not blocked
    std::string detail;   // the block rule's detail, at most 64 bytes

    friend bool operator==(const result&, const result&) = default;
};

struct context {
    bool script = false;
    bool image = false;
    bool stylesheet = false;
    bool object = false;
    bool xmlhttprequest = false;
    bool object_subrequest = false;
    bool subdocument = false;
    bool third_party = false;
    std::string url;  // lowercased
    std::string host;
    std::string referrer_host;
    std::string prefixed;  // "http://" + `url` when `url` begins with neither http:// nor https://

    // The URL form that probes and tests see.
    std::string_view probe_url() const { return prefixed.empty() ? std::string_view(url) : prefixed; }
};

context make_context(const request& r, const ads::itlds& tree);
bool is_third_party(const request& r, const ads::itlds& tree);
bool test_filter(const filter& f, const context& c);

class iengine {
public:
    virtual ~iengine() = default;
    virtual result match(const request& r) const = 0;
};

// The list file, kept open for the engine's life; lines are read again by offset.
class loader {
public:
    loader(std::string id, const std::string& path);
    ~loader();
    loader(const loader&) = delete;
    loader& operator=(const loader&) = delete;

    const std::string& id() const { return id_; }
    const option_names& names() const { return names_; }
    // The line starting at `offset`, without its line feed; false when nothing can be read there.
    bool read_line(std::uint64_t offset, std::string& line) const;
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

private:
    int fd_ = -1;
    std::string id_;
    std::string path_;
    const option_names& names_;
};

class index {
public:
    struct pending {
        std::uint64_t key;  // smallest key
        std::uint64_t offset;
    };
    index(std::shared_ptr<const loader> l, std::vector<pending> keyed, std::vector<filter> unkeyed);
    ~index();
    index(const index&) = delete;
    index& operator=(const index&) = delete;

    // The first rule that passes for the context: rules under the URL's keys in window order, then
    // the rules without keys.
    const filter* probe(const context& c) const;

    std::size_t keyed_size() const { return keys_.size(); }
    std::size_t unkeyed_size() const { return unkeyed_.size(); }
    std::size_t loaded() const { return loaded_.load(std::memory_order_relaxed); }
    // How many times a keyed rule's line could not be read or parsed when a request needed it.
    std::size_t unreadable() const { return unreadable_.load(std::memory_order_relaxed); }

private:
    const filter* load(std::size_t entry) const;
    void skip_unreadable(std::size_t entry, const char* why) const;
    const filter* probe_keyed(const context& c) const;
    const filter* probe_unkeyed(const context& c) const;
    std::int64_t find_run(std::uint64_t key, std::uint32_t& count) const;

    std::shared_ptr<const loader> loader_;
    // Keyed entries, sorted by key; a rule is published once loaded and owned by the index.
    std::vector<std::uint64_t> keys_;
    std::vector<std::uint64_t> offsets_;
    std::unique_ptr<std::atomic<const filter*>[]> rules_;
    mutable std::atomic<std::size_t> loaded_{0};
    mutable std::atomic<std::size_t> unreadable_{0};
    // Open-addressed table of distinct keys -> first entry, with a bitmap that rejects most windows.
    struct slot {
        std::uint64_t key;
        std::uint32_t first;
        std::uint32_t count;  // 0: empty slot
    };
    std::vector<slot> table_;
    std::uint64_t table_mask_ = 0;
    std::vector<std::uint64_t> bloom_;
    // Rules without keys; those with a literal piece of 4 bytes or more are reached through it.
    std::vector<filter> unkeyed_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> short_keys_;  // (4-byte piece, rule), sorted
    std::vector<std::uint32_t> short_bloom_;
    std::vector<std::uint32_t> scan_;  // rules tried on every request
};

class engine1 final : public iengine {
public:
    explicit engine1(std::shared_ptr<const loader> l);
    result match(const request& r) const override;

    // How many keyed rules have been loaded so far (both indexes).
    std::size_t loaded_keyed_rules() const { return block_->loaded() + exceptions_->loaded(); }
    // How many times a keyed rule was skipped because its line could not be read again (both indexes).
    std::size_t unreadable_keyed_rules() const { return block_->unreadable() + exceptions_->unreadable(); }
    const index& block_index() const { return *block_; }
    const index& exception_index() const { return *exceptions_; }

private:
    std::shared_ptr<const loader> loader_;
    std::unique_ptr<index> block_;
    std::unique_ptr<index> exceptions_;
    std::shared_ptr<ads::tlds> tree_;
};

}  // namespace ads::block

namespace adb::urls {

struct list_definition {
    std::string id;
    std::string path;
};

std::shared_ptr<ads::block::iengine> engine_factory(const list_definition& def);

}  // namespace adb::urls
