#pragma once
// The element-hiding engine of one ad-block or privacy list: the rules that hide page elements by
// one plain id or class name, with the exceptions of the same list. Immutable once built, so
// `check` takes no lock and may run on many threads at once.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs.core/ads/engine.hpp"
#include "libs.core/flt/htm/element.hpp"

namespace ads::hide {

// Hash of a selector: h = h * 101 + byte (the byte taken as signed), modulo 2^64.
std::uint64_t selector_hash(std::string_view name);

struct filter {
    std::uint64_t hash = 0;
    std::string selector;               // lower case
    std::vector<std::string> included;  // domains the rule is limited to
    std::vector<std::string> excluded;  // domains written with "~", stored without it
    std::string rule;                   // the whole line
};

// Both empty: do not hide.
struct answer {
    std::string list;
    std::string detail;  // list id, ":" and the rule line

    friend bool operator==(const answer&, const answer&) = default;
};

// Whether `f` applies on `host`: an included domain restricts the rule to that domain and its
// sub-domains, an excluded one overrides it there; names compare by whole labels, ignoring case.
bool applies(const filter& f, std::string_view host);

class iengine {
public:
    virtual ~iengine() = default;
    virtual void check(answer& out, const std::string& host, const flt::htm::element& e) const = 0;
};

// Reads one list file line by line while its engine is built.
class loader {
public:
    loader(std::string id, const std::string& path);
    ~loader();
    loader(const loader&) = delete;
    loader& operator=(const loader&) = delete;

    const std::string& id() const { return id_; }
    // The next line that may hold a hiding rule (carriage return removed); false at the end of the
    // file. A read error throws.
    bool next_rule_line(std::string& line);

private:
    bool read_line(std::string& line);

    std::string id_;
    std::string path_;
    int fd_ = -1;
    std::string buf_;
    std::size_t pos_ = 0;
    bool eof_ = false;
};

class engine1 final : public iengine {
public:
    explicit engine1(loader& l);
    void check(answer& out, const std::string& host, const flt::htm::element& e) const override;

    struct table {
        std::vector<std::uint64_t> hashes;  // ascending, parallel to `filters`
        std::vector<filter> filters;
        std::size_t size() const { return filters.size(); }
    };
    const table& id_rules() const { return id_rules_; }
    const table& id_exceptions() const { return id_exceptions_; }
    const table& class_rules() const { return class_rules_; }
    const table& class_exceptions() const { return class_exceptions_; }
    // Rule lines passed over: "##" with a selector other than "#" or "." and a name; a name with
    // a combinator, list, wildcard, attribute or pseudo-class byte.
    std::size_t skipped_other_selectors() const { return skipped_other_; }
    std::size_t skipped_compound_selectors() const { return skipped_compound_; }

private:
    static const filter* find(const table& t, const std::string& name, std::string_view host);

    table id_rules_;
    table id_exceptions_;
    table class_rules_;
    table class_exceptions_;
    std::string list_id_;
    std::size_t skipped_other_ = 0;
    std::size_t skipped_compound_ = 0;
};

}  // namespace ads::hide

namespace adb::hide {

std::shared_ptr<ads::hide::iengine> engine_factory(const adb::urls::list_definition& def);

}  // namespace adb::hide
