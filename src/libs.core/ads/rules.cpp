#include "libs.core/ads/rules.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include "include.core/utility/text/text.hpp"
#include "libs.core/protocol/canonical.hpp"
#include "libs.core/protocol/idna.hpp"

namespace ads::block {

namespace {

bool contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

struct option {
    std::string_view name;
    std::string_view value;
};

// Splits the option list; false when a name is not known.
bool split_options(std::string_view list, const option_names& names, std::vector<option>& out) {
    while (!list.empty()) {
        auto comma = list.find(',');
        std::string_view piece = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        if (piece.empty()) continue;
        auto eq = piece.find('=');
        std::string_view name = trim(piece.substr(0, eq));
        std::string_view value = eq == std::string_view::npos ? std::string_view() : trim(piece.substr(eq + 1));
        if (name.empty()) continue;
        if (!names.contains(name)) return false;
        out.push_back({name, value});
    }
    return true;
}

// Removes the anchor marks from a pattern text and returns the flags they give.
std::uint32_t strip_anchors(std::string_view& t) {
    std::uint32_t flags = 0;
    if (t.starts_with("||")) {
        flags |= domain_anchor;
        t.remove_prefix(2);
    } else if (t.starts_with('|')) {
        flags |= start_anchor;
        t.remove_prefix(1);
    }
    if (t.size() >= 2 && t.back() == '|') {
        flags |= end_anchor;
        t.remove_suffix(1);
    }
    return flags;
}

std::string_view strip_stars(std::string_view t) {
    auto b = t.find_first_not_of('*');
    if (b == std::string_view::npos) return t.substr(0, 0);
    auto e = t.find_last_not_of('*');
    return t.substr(b, e - b + 1);
}

void apply_option(filter& f, const option& o) {
    const std::string_view n = o.name;
    const bool neg = n.front() == '~';
    const std::string_view base = neg ? n.substr(1) : n;
    const std::int32_t v = neg ? negated : given;
    if (n == "domain") {
        f.include_domains.clear();
        f.exclude_domains.clear();
        std::string_view list = o.value;
        while (true) {
            auto bar = list.find('|');
            std::string_view piece = trim(list.substr(0, bar));
            if (!piece.empty()) {
                if (piece.front() == '~') f.exclude_domains.emplace_back(piece.substr(1));
                else f.include_domains.emplace_back(piece);
            }
            if (bar == std::string_view::npos) break;
            list.remove_prefix(bar + 1);
        }
    } else if (base == "image") {
        f.image = v;
    } else if (base == "script") {
        f.script = v;
    } else if (base == "stylesheet") {
        f.stylesheet = v;
    } else if (base == "subdocument") {
        f.subdocument = v;
    } else if (base == "object") {
        f.object = v;
    } else if (base == "object_subrequest" || base == "object-subrequest") {
        f.object_subrequest = v;
    } else if (base == "third-party" || base == "thirdparty") {
        f.third_party = v;
    } else if (base == "xmlhttprequest") {
        f.xmlhttprequest = v;
    }
}

bool plain_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != '%'; });
}

// A host entry as browsers send the name; one that does not convert is kept as written (no request
// host holds a non-ASCII byte, so it matches nothing, and dropping it could widen a rule).
std::string host_entry(std::string_view entry, line_notes* notes) {
    std::string out;
    if (http::host_entry_to_ascii(entry, out)) return out;
    if (notes) notes->bad_hosts.emplace_back(entry);
    return std::string(entry);
}

// The domain option's values as A-labels, the other options as they stand.
std::string canonical_options(std::string_view list, line_notes* notes) {
    std::string out;
    out.reserve(list.size());
    bool first = true;
    while (true) {
        const auto comma = list.find(',');
        const std::string_view piece = list.substr(0, comma);
        if (!first) out.push_back(',');
        first = false;
        const auto eq = piece.find('=');
        if (eq != std::string_view::npos && trim(piece.substr(0, eq)) == "domain" && !plain_ascii(piece)) {
            out.append(piece.substr(0, eq + 1));
            std::string_view values = piece.substr(eq + 1);
            bool first_value = true;
            while (true) {
                const auto bar = values.find('|');
                std::string_view v = trim(values.substr(0, bar));
                if (!first_value) out.push_back('|');
                first_value = false;
                if (!v.empty() && v.front() == '~') {
                    out.push_back('~');
                    v.remove_prefix(1);
                }
                if (!v.empty()) out.append(host_entry(v, notes));
                if (bar == std::string_view::npos) break;
                values.remove_prefix(bar + 1);
            }
        } else {
            out.append(piece);
        }
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return out;
}

// The lowered rule (without "@@") in the canonical URL's form; most lines hold nothing to change.
void canonical_line(std::string& line, line_notes* notes) {
    const bool plain = std::all_of(line.begin(), line.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b > 0x20 && b < 0x7F && std::string_view("%\"<>\\`{}").find(c) == std::string_view::npos;
    });
    if (plain) return;
    const auto dollar = line.find('$');
    std::string_view pattern = std::string_view(line).substr(0, dollar);
    std::string out;
    out.reserve(line.size() + 16);
    if (pattern.starts_with("||")) {
        const auto end = pattern.find_first_of("/^*|:?%", 2);
        const auto host = pattern.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
        out.append("||");
        out.append(plain_ascii(host) || host.empty() ? std::string(host) : host_entry(host, notes));
        pattern.remove_prefix(2 + host.size());
    }
    auto c = http::canonical_rule_text(pattern, http::rule_syntax::literal, false);
    if (notes && !c.dead.empty()) notes->dead = std::move(c.dead);
    out.append(c.text);
    if (dollar != std::string::npos) {
        out.push_back('$');
        out.append(canonical_options(std::string_view(line).substr(dollar + 1), notes));
    }
    // The URL is matched in lower case: so are the escapes' hex digits.
    utility::text::ascii_lower_in_place(out);
    line = std::move(out);
}

}  // namespace

line_kind prepare_line(std::string& line, line_notes* notes) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return line_kind::skipped;
    const std::string_view s = line;
    if (contains(s, "[Adblock") || s.front() == '!' || s.starts_with("||[::]")) return line_kind::skipped;
    // Element hiding and its exception, extended and snippet forms belong to the hiding engine.
    for (std::string_view mark : {"##", "#@#", "#?#", "#$#", "#%#"})
        if (contains(s, mark)) return line_kind::skipped;
    line_kind kind = line_kind::block;
    if (s.starts_with("@@")) {
        line.erase(0, 2);
        kind = line_kind::exception;
    }
    utility::text::ascii_lower_in_place(line);
    canonical_line(line, notes);
    return kind;
}

void prepare_accepted_line(std::string& line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (std::string_view(line).starts_with("@@")) line.erase(0, 2);
    utility::text::ascii_lower_in_place(line);
    canonical_line(line, nullptr);
}

const option_names& known_option_names() {
    static const option_names names{
        "domain",         "image",           "~image",          "script",             "~script",
        "stylesheet",     "~stylesheet",     "subdocument",     "~subdocument",       "object",
        "~object",        "object_subrequest", "object-subrequest", "~object_subrequest",
        "~object-subrequest", "third-party", "thirdparty",      "~third-party",       "~thirdparty",
        "xmlhttprequest", "~xmlhttprequest"};
    return names;
}

std::uint64_t window_hash(const char* b) {
    std::uint64_t h = 0;
    for (int i = 0; i < 8; ++i)
        h = h * 127u + static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<signed char>(b[i])));
    return h;
}

bool pre_parse(std::string_view line, const option_names& names, std::string_view& pattern) {
    if (line.empty()) return false;
    const auto dollar = line.find('$');
    pattern = line.substr(0, dollar);
    if (dollar != std::string_view::npos) {
        if (pattern.empty()) return false;
        std::vector<option> opts;
        if (!split_options(line.substr(dollar + 1), names, opts)) return false;
    }
    return true;
}

void window_keys(std::string_view t, std::vector<std::uint64_t>& out) {
    strip_anchors(t);
    while (!t.empty()) {
        auto cut = t.find_first_of("*^");
        std::string_view piece = t.substr(0, cut);
        if (piece.size() >= 8) {
            std::uint64_t h = window_hash(piece.data());
            out.push_back(h);
            for (std::size_t i = 8; i < piece.size(); ++i) {
                h = roll_hash(h, piece[i - 8], piece[i]);
                out.push_back(h);
            }
        }
        if (cut == std::string_view::npos) break;
        t.remove_prefix(cut + 1);
    }
}

std::optional<expression_info> parse_expression(std::string_view line, std::uint64_t offset,
                                                const option_names& names) {
    std::string_view pattern;
    if (!pre_parse(line, names, pattern)) return std::nullopt;
    expression_info info;
    info.pattern.assign(pattern);
    info.offset = offset;
    std::vector<std::uint64_t> keys;
    window_keys(pattern, keys);
    info.keys.insert(keys.begin(), keys.end());
    return info;
}

std::string make_expression(std::string_view text, std::uint32_t flags) {
    std::string re;
    re.reserve(text.size() * 2 + 48);
    if (flags & domain_anchor) re += "^(?:https?://)?(?:www\\.)?(?:[-a-zA-Z0-9._]+\\.)?";
    if (flags & start_anchor) re += '^';
    for (char c : text) {
        switch (c) {
        case '*': re += ".*"; break;
        case '^': re += "(?:[^-a-zA-Z0-9.%]|$)"; break;  // a separator, or the end of the URL
        case '.': case '[': case '{': case '}': case '(': case ')': case '\\': case '+': case '?': case '|':
        case '$':
            re += '\\';
            re += c;
            break;
        default: re += c;
        }
    }
    if (flags & end_anchor) re += '$';
    return re;
}

std::optional<filter> parse_filter(std::string_view line, const option_names& names) {
    if (line.empty()) return std::nullopt;
    filter f;
    const auto dollar = line.find('$');
    std::string_view text = line;
    if (dollar != std::string_view::npos) {
        text = line.substr(0, dollar);
        std::vector<option> opts;
        if (!split_options(line.substr(dollar + 1), names, opts)) return std::nullopt;
        for (const auto& o : opts) apply_option(f, o);
    }
    std::string_view d = strip_stars(text);
    f.detail.assign(d.empty() && !text.empty() ? text : d);
    const bool is_plain = f.detail.find_first_of("*^") == std::string::npos;
    std::string_view t = text;
    f.flags = strip_anchors(t) | (is_plain ? plain : 0u);
    if (is_plain) {
        f.text.assign(strip_stars(t));
    } else {
        f.text = make_expression(t, f.flags);
        f.regex = std::make_shared<lazy_regex>(f.text);
        std::string_view rest = t;
        bool first = true, last_kept = false;
        while (!rest.empty()) {
            const auto cut = rest.find_first_of("*^");
            const std::string_view piece = rest.substr(0, cut);
            // Non-ASCII bytes may fold to other bytes in the expression engine; leave them to it.
            last_kept = !piece.empty() && std::all_of(piece.begin(), piece.end(), [](char c) {
                return static_cast<unsigned char>(c) < 0x80;
            });
            if (last_kept) {
                if (first && (f.flags & start_anchor)) f.piece_anchors |= piece_at_start;
                if (first && (f.flags & domain_anchor)) f.piece_anchors |= piece_after_domain;
                f.pieces.emplace_back(piece);
            }
            first = false;
            if (cut == std::string_view::npos) break;
            rest.remove_prefix(cut + 1);
            if (rest.empty()) last_kept = false;  // the text ends with "*" or "^"
        }
        if (last_kept && (f.flags & end_anchor)) f.piece_anchors |= piece_at_end;
    }
    return f;
}

bool pieces_in_order(const filter& f, std::string_view url) {
    std::size_t from = 0;
    std::size_t n = f.pieces.size();
    if (n > 0 && (f.piece_anchors & piece_at_end)) --n;
    for (std::size_t i = 0; i < n; ++i) {
        const auto at = url.find(f.pieces[i], from);
        if (at == std::string_view::npos) return false;
        if (i == 0 && (f.piece_anchors & piece_at_start) && at != 0) return false;
        from = at + f.pieces[i].size();
    }
    if (n < f.pieces.size()) {
        const std::string& last = f.pieces.back();
        if (!url.ends_with(last) || url.size() - last.size() < from) return false;
        if (n == 0 && (f.piece_anchors & piece_at_start) && url.size() != last.size()) return false;
    }
    return true;
}

lazy_regex::lazy_regex(std::string source) : source_(std::move(source)) {}
lazy_regex::~lazy_regex() = default;

const re2::RE2* lazy_regex::get() const {
    if (done_.load(std::memory_order_acquire)) return re_.get();
    std::call_once(once_, [this] {
        re2::RE2::Options o;
        o.set_case_sensitive(false);
        o.set_encoding(re2::RE2::Options::EncodingLatin1);
        o.set_log_errors(false);
        auto re = std::make_unique<re2::RE2>(source_, o);
        if (re->ok()) re_ = std::move(re);
        done_.store(true, std::memory_order_release);
    });
    return re_.get();
}

bool lazy_regex::compiled() const { return done_.load(std::memory_order_acquire); }

namespace {

// Well-formed UTF-8 without control characters other than the tab.
bool readable_text(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
            ++i;
            continue;
        }
        std::size_t extra = 0;
        std::uint32_t cp = 0;
        if (c >= 0xc2 && c <= 0xdf) {
            extra = 1;
            cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            extra = 2;
            cp = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= s.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (b & 0x3f);
        }
        // Overlong forms, surrogates and code points past U+10FFFF.
        if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10ffff)) ||
            (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += extra + 1;
    }
    return true;
}

}  // namespace

line_reading read_list_line(std::string_view raw) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (!readable_text(raw)) return line_reading::unreadable;
    if (trim(raw).empty()) return line_reading::nothing;
    std::string line(raw);
    if (prepare_line(line) == line_kind::skipped) {
        for (std::string_view mark : {"##", "#@#", "#?#", "#$#", "#%#"})
            if (contains(raw, mark)) return line_reading::rule;
        return line_reading::nothing;
    }
    std::string_view pattern = std::string_view(line).substr(0, line.find('$'));
    if (pattern.size() != line.size() && pattern.empty()) return line_reading::unreadable;
    // No URL holds a blank: a pattern with one is prose, not a rule. Read from the line as written,
    // since the rule's own form escapes what a URL never holds raw.
    const std::string_view written = trim(raw);
    const std::string_view written_pattern = written.substr(0, written.find('$'));
    if (std::any_of(written_pattern.begin(), written_pattern.end(), is_space)) return line_reading::unreadable;
    std::string_view ignored;
    return pre_parse(line, known_option_names(), ignored) ? line_reading::rule : line_reading::unsupported;
}

}  // namespace ads::block
