#pragma once
// What every category source shares: the engine interface, the folder kernels' candidate walk over a
// host's parent names, and the JSON file helpers. Everything here is built once and never changed, so
// lookups take no lock; a lookup never fails and answers 0 when nothing matches.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

namespace cats {

// A category source: a host (or one name) in, a 64-bit category mask out, 0 for no category.
class iengine {
public:
    virtual ~iengine() = default;
    virtual std::uint64_t detect(std::string_view host) const = 0;
};

// A folder of files, one per top-level label. `detect` walks the host's candidate names, most specific
// first, and the first name with a non-zero mask decides.
class kernel0 : public iengine {
public:
    std::uint64_t detect(std::string_view host) const override;
    // One candidate name in, its mask out (exact match only).
    virtual std::uint64_t detect_domain(std::string_view name) const = 0;
};

// One file of a folder kernel. With `exact` only the name itself is looked up, else its parents too;
// every engine a kernel makes is exact, the kernel walks the parents once.
class engine0 : public iengine {
public:
    explicit engine0(bool exact) : exact_(exact) {}
    std::uint64_t detect(std::string_view name) const override;
    virtual std::uint64_t find_domain(std::string_view name) const = 0;
    bool exact() const { return exact_; }

private:
    const bool exact_;
};

// The host cut at every ".", each piece trimmed of white space, empty pieces dropped.
std::vector<std::string> split_labels(std::string_view host);

// The names to look up for a host, most specific first: a.b.c.d gives a.b.c.d, b.c.d, c.d and d. A host
// of fewer than two labels gives none. Letter case is kept.
std::vector<std::string> domain_candidates(std::string_view host);

// Calls `take` with each candidate of `host` in order until it returns a non-zero mask, and returns that
// mask (0 when none does). Allocates nothing for an ordinary host.
template <typename Take>
std::uint64_t walk_candidates(std::string_view host, Take&& take);

// Byte order of the database rows: unsigned bytes, the shorter of two equal prefixes first.
// A folder's answer for a name: the engine of the name's top-level domain decides, none means 0.
template <typename Engines>
std::uint64_t detect_by_tld(const Engines& engines, std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return 0;
    const auto it = engines.find(name.substr(dot + 1));
    return it == engines.end() ? 0 : it->second->detect(name);
}

inline bool domain_less(std::string_view a, std::string_view b) noexcept { return a < b; }

// Reads and parses a whole JSON file (standard JSON, nesting depth at most 32).
boost::json::value load_json(const std::string& path);
boost::json::object load_json_object(const std::string& path);
boost::json::array load_json_array(const std::string& path);

// Fails with "the passed in path is not a folder:<path>" unless the path names a folder.
void require_folder(const std::string& path);
// Fails with "the passed in path is not a regular file:<path>" unless the path names a regular file
// itself (a link is refused).
void require_regular_file(const std::string& path);

namespace detail {

inline bool is_blank(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The host rewritten with its labels trimmed and empty ones dropped, for the rare host that needs it.
std::string normalized_host(std::string_view host);

// True when the host's candidates are simply its suffixes after each "." (no blanks, no empty label
// but trailing dots, which are cut from `host`).
inline bool plain_host(std::string_view& host) noexcept {
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    if (host.empty() || host.front() == '.') return false;
    char prev = 0;
    for (const char c : host) {
        if (is_blank(c) || (c == '.' && prev == '.')) return false;
        prev = c;
    }
    return true;
}

template <typename Take>
std::uint64_t walk_plain(std::string_view host, Take& take) {
    if (host.find('.') == std::string_view::npos) return 0;  // a single label is never categorized
    std::size_t from = 0;
    for (;;) {
        if (const std::uint64_t m = take(host.substr(from))) return m;
        const auto dot = host.find('.', from);
        if (dot == std::string_view::npos) return 0;
        from = dot + 1;
    }
}

}  // namespace detail

template <typename Take>
std::uint64_t walk_candidates(std::string_view host, Take&& take) {
    if (detail::plain_host(host)) return detail::walk_plain(host, take);
    const std::string normal = detail::normalized_host(host);
    return normal.empty() ? 0 : detail::walk_plain(std::string_view(normal), take);
}

}  // namespace cats
