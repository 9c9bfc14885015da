#pragma once
// The custom categories: plain lists of domains (format 1) and hosts files (format 2), each named by the
// folder that holds it. A search answers the first list, in path order, that holds the host or one of
// its parent names, with the most specific entry of that list. Entries are ASCII-lower-cased at load.
#include <compare>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace cats::txt {

struct list_file {
    int format = 1;  // 1: domain list, 2: hosts file
    std::string path;

    // Ordered by path, byte-wise.
    friend bool operator<(const list_file& a, const list_file& b) {
        if (a.path != b.path) return a.path < b.path;
        return a.format < b.format;
    }
};

// An empty list name means no match.
struct match {
    std::string list;
    std::string entry;
};

struct search_result {
    bool found = false;
    std::string list;
    std::string entry;
};

class iengine {
public:
    virtual ~iengine() = default;
    virtual match search(std::string_view name) const = 0;
};

// The entries of one list file; a name matches an entry exactly.
class searcher : public iengine {
public:
    match search(std::string_view name) const override;
    const std::string& list() const { return list_; }

protected:
    searcher(std::string list) : list_(std::move(list)) {}
    std::string list_;
    struct name_hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    // Hashed: every request asks each list once per parent name, and lists hold tens of thousands.
    std::unordered_set<std::string, name_hash, std::equal_to<>> entries_;
};

class domains_searcher final : public searcher {
public:
    domains_searcher(const std::string& list, const std::string& path);
};

class hosts_searcher final : public searcher {
public:
    hosts_searcher(const std::string& list, const std::string& path);
};

class engine final : public iengine {
public:
    explicit engine(const std::set<list_file>& files);
    match search(std::string_view host) const override;
    // The same, asking only the lists whose names are in `lists`.
    match search(std::string_view host, const std::set<std::string>& lists) const;

private:
    std::vector<std::shared_ptr<searcher>> searchers_;
};

class ikernel {
public:
    virtual ~ikernel() = default;
    virtual search_result search(std::string_view host) const = 0;
    // Among the lists named in `lists` only: the first of them, in path order, that holds the host or a
    // parent name.
    virtual search_result search(std::string_view host, const std::set<std::string>& lists) const = 0;
};

class kernel final : public ikernel {
public:
    explicit kernel(std::shared_ptr<engine> engine);
    search_result search(std::string_view host) const override;
    search_result search(std::string_view host, const std::set<std::string>& lists) const override;

private:
    std::shared_ptr<engine> engine_;
};

// The names to try: the host itself, then each parent that still holds a "." (a.b.c.d gives a.b.c.d,
// b.c.d and c.d). Nothing is trimmed.
std::vector<std::string_view> domain_candidates(std::string_view host);

std::shared_ptr<engine> engine_factory(const std::set<list_file>& files);
std::shared_ptr<ikernel> kernel_factory(const std::set<list_file>& files);

}  // namespace cats::txt
