#pragma once
// Access control lists: named tests of one transaction, the conditions of the advanced rules. Each
// is built once from the value tokens of its acl line and only read afterwards.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "include.core/records/request.hpp"
#include "libs.core/adv/context.hpp"
#include "libs.core/adv/transaction.hpp"
#include "libs.core/app/domain_set.hpp"

namespace re2 {
class RE2;
}

namespace adv {

using tokens = std::vector<std::string>;

class acl {
public:
    explicit acl(std::string name) : name_(std::move(name)) {}
    virtual ~acl();
    acl(const acl&) = delete;
    acl& operator=(const acl&) = delete;

    // Compared byte for byte by the rules that name the acl.
    const std::string& name() const { return name_; }

    // Whether the acl holds for the transaction; the response is null before there is one.
    bool match(const std::shared_ptr<br::request>& request, const std::shared_ptr<br::response>& response,
               const context& ctx) const;
    // The same within one evaluation, whose subjects are worked out once.
    virtual bool holds(transaction& t) const = 0;

    // Where an engine keeps this acl's answer during an evaluation (none until an engine adopts it).
    static constexpr std::size_t no_slot = static_cast<std::size_t>(-1);
    std::size_t slot() const { return slot_; }
    void set_slot(std::size_t slot) { slot_ = slot; }

private:
    std::string name_;
    std::size_t slot_ = no_slot;
};

// The built-in acl "all".
class all final : public acl {
public:
    all() : acl("all") {}
    bool holds(transaction&) const override { return true; }
};

// Numbers and inclusive ranges of numbers.
class numeric_acl : public acl {
public:
    using range = std::pair<std::uint32_t, std::uint32_t>;  // {from, to}; never holds when from > to

    numeric_acl(std::string name, const tokens& values);
    virtual bool contains(std::uint32_t n) const;

    std::set<std::uint32_t> values;
    std::set<range> ranges;
};

// The port of the request's target; inside an intercepted tunnel, the port of its CONNECT.
class port final : public numeric_acl {
public:
    using numeric_acl::numeric_acl;
    bool holds(transaction& t) const override;
};

// The response's status code; never holds without a response.
class http_status final : public numeric_acl {
public:
    using numeric_acl::numeric_acl;
    bool holds(transaction& t) const override;
};

// Exact host names and "." suffixes.
class dstdomain final : public acl {
public:
    dstdomain(std::string name, const tokens& values);
    bool holds(transaction& t) const override;

    app::domain_set domains;
};

class method final : public acl {
public:
    method(std::string name, const tokens& values);
    bool holds(transaction& t) const override;

    std::set<std::string, std::less<>> methods;  // lower case
};

// Regular expressions (case-sensitive), each of which must match the whole subject; any one that
// does makes the acl hold. An empty subject never holds.
class pattern_set {
public:
    // Throws for a pattern the regular-expression library refuses, naming it.
    explicit pattern_set(const tokens& values);
    ~pattern_set();
    pattern_set(pattern_set&&) noexcept;
    pattern_set& operator=(pattern_set&&) noexcept;

    bool match(std::string_view subject) const;
    // The plain walk, pattern after pattern.
    bool match_each(std::string_view subject) const;
    std::size_t size() const;
    // The patterns as written.
    const tokens& sources() const { return sources_; }

private:
    tokens sources_;
    struct compiled;
    std::unique_ptr<const compiled> compiled_;
};

class pattern_acl : public acl {
public:
    pattern_acl(std::string name, const tokens& values) : acl(std::move(name)), patterns(values) {}
    bool holds(transaction& t) const override {
        const auto s = subject(t);
        return !s.empty() && patterns.match(s);
    }
    virtual std::string_view subject(transaction& t) const = 0;

    pattern_set patterns;
};

// The host the request names.
class dstdom_regex final : public pattern_acl {
public:
    using pattern_acl::pattern_acl;
    std::string_view subject(transaction& t) const override { return t.host(); }
};

// The request's absolute URL.
class url final : public pattern_acl {
public:
    using pattern_acl::pattern_acl;
    std::string_view subject(transaction& t) const override { return t.url(); }
};

class referer final : public pattern_acl {
public:
    using pattern_acl::pattern_acl;
    std::string_view subject(transaction& t) const override { return t.request_header("Referer"); }
};

class browser final : public pattern_acl {
public:
    using pattern_acl::pattern_acl;
    std::string_view subject(transaction& t) const override { return t.request_header("User-Agent"); }
};

class req_mime_type final : public pattern_acl {
public:
    using pattern_acl::pattern_acl;
    std::string_view subject(transaction& t) const override { return t.request_media_type(); }
};

class rep_mime_type final : public pattern_acl {
public:
    using pattern_acl::pattern_acl;
    std::string_view subject(transaction& t) const override { return t.response_media_type(); }
};

}  // namespace adv

namespace acls {

struct numeric_acl_factory {
    // Reads one value token of a numeric acl into its single values or ranges: "-N" is {0, N}, "N-"
    // is {N, 4294967295}, "A-B" is {A, B}, "N" a single value. Throws for a token of more than two
    // parts, and the number conversion's boost::bad_lexical_cast for a part that is no number.
    static void create(std::string_view token, std::set<std::uint32_t>& values, std::set<adv::numeric_acl::range>& ranges);
};

struct factory {
    // Builds the acl of one cleaned "acl <name> <type> <value>..." line.
    static std::shared_ptr<adv::acl> create(std::string_view line);
};

}  // namespace acls
