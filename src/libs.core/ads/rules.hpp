#pragma once
// EasyList rule lines: which lines are rules, how a line splits into pattern and options, the
// index keys of the light pre-parse and the full parse into a rule that the matcher tests.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace re2 {
class RE2;
}

namespace ads::block {

// What a raw list line is: dropped as no URL rule, a block rule or an exception rule.
enum class line_kind { skipped, block, exception };

// What putting a rule line in the canonical URL's form found, for the warnings of the load.
struct line_notes {
    std::string dead;                    // why the rule can match no canonical URL; empty when one may
    std::vector<std::string> bad_hosts;  // host entries that are no host name: kept, they match nothing
};

// Removes one trailing carriage return, decides the line's kind on the line as written and, for a
// rule, removes a leading "@@", lowercases the rest (ASCII letters only) and puts it in the form of
// the canonical URL it is matched against: host entries (the "||" anchor, "domain=" values) as
// A-labels, the pattern's escapes as the canonical URL writes them.
line_kind prepare_line(std::string& line, line_notes* notes = nullptr);

// The part of prepare_line that a line already accepted once goes through again.
void prepare_accepted_line(std::string& line);

// The names an option may have; every other name rejects the line.
using option_names = std::unordered_set<std::string_view>;
const option_names& known_option_names();

struct expression_info {
    std::string pattern;
    std::set<std::uint64_t> keys;
    std::uint64_t offset = 0;
};

enum filter_flags : std::uint32_t { plain = 1, start_anchor = 2, end_anchor = 4, domain_anchor = 8 };

// The compiled expression of a rule that is not plain, made on first use and kept. An expression
// the engine refuses is marked invalid once and never tried again.
class lazy_regex {
public:
    explicit lazy_regex(std::string source);
    ~lazy_regex();
    lazy_regex(const lazy_regex&) = delete;
    lazy_regex& operator=(const lazy_regex&) = delete;

    // The compiled expression, or null when it does not compile. Safe from many threads.
    const re2::RE2* get() const;
    // True once the expression has been compiled (or found invalid).
    bool compiled() const;

private:
    std::string source_;
    mutable std::once_flag once_;
    mutable std::unique_ptr<re2::RE2> re_;
    mutable std::atomic<bool> done_{false};
};

// Tri-state values of the type and party options.
enum tri : std::int32_t { negated = 0, given = 1, not_given = 2 };

struct filter {
    std::string text;
    std::uint32_t flags = 0;
    std::string detail;
    std::int32_t script = not_given;
    std::int32_t image = not_given;
    std::int32_t stylesheet = not_given;
    std::int32_t object = not_given;
    std::int32_t xmlhttprequest = not_given;
    std::int32_t object_subrequest = not_given;
    std::int32_t subdocument = not_given;
    std::int32_t third_party = not_given;
    std::vector<std::string> include_domains;
    std::vector<std::string> exclude_domains;
    std::shared_ptr<lazy_regex> regex;  // set for every rule that is not plain
    // For a rule that is not plain: its ASCII literal pieces, in order. Every URL the expression
    // matches holds them in this order, so a URL that does not is refused without running it.
    std::vector<std::string> pieces;
    // Where the expression pins the first or last of `pieces`: piece_at_start, piece_after_domain,
    // piece_at_end.
    std::uint32_t piece_anchors = 0;
};

enum piece_anchor : std::uint32_t { piece_at_start = 1, piece_after_domain = 2, piece_at_end = 4 };

// True when `url` holds the pieces of `f` in order (always true for a rule without pieces).
bool pieces_in_order(const filter& f, std::string_view url);

// Both take a prepared line. Nothing when the line is rejected.
std::optional<expression_info> parse_expression(std::string_view line, std::uint64_t offset,
                                                const option_names& names);
std::optional<filter> parse_filter(std::string_view line, const option_names& names);

// The checks of the pre-parse without its keys: false when the line is rejected; otherwise
// `pattern` is the part before the first "$".
bool pre_parse(std::string_view line, const option_names& names, std::string_view& pattern);

// Appends the window hashes of a pattern (anchor marks removed, cut at "*" and "^", pieces of 8
// bytes or more), in pattern order, duplicates included.
void window_keys(std::string_view pattern, std::vector<std::uint64_t>& out);

// The hash of eight bytes, each taken as a signed 8-bit value, base 127, wrapping in 64 bits.
std::uint64_t window_hash(const char* eight_bytes);

inline constexpr std::uint64_t hash_pow7 = 532875860165503ULL;   // 127^7
inline constexpr std::uint64_t hash_pow8 = 67675234241018881ULL; // 127^8

// The next window's hash from the previous one: drop `out`, add `in`.
inline std::uint64_t roll_hash(std::uint64_t h, char out, char in) {
    return h * 127u - static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<signed char>(out))) * hash_pow8 +
           static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<signed char>(in)));
}

// The expression source for a pattern text left after anchor removal.
std::string make_expression(std::string_view text, std::uint32_t flags);

// How a check of a whole list reads one raw line: nothing to read (empty, a comment, the header), a
// rule the engines take (a URL rule or an element-hiding rule), a URL rule whose options these
// engines leave aside, or a line that is no list text at all (control bytes, broken UTF-8, blanks in
// a URL pattern, options with no pattern to apply to), as a page or a binary file in place of a list
// would give.
enum class line_reading { nothing, rule, unsupported, unreadable };
line_reading read_list_line(std::string_view raw);

}  // namespace ads::block
