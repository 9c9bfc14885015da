#include "libs.core/ads/engine.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <re2/re2.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "include.core/utility/log/rate_limit.hpp"
#include "include.core/utility/text/text.hpp"
#include "libs.core/protocol/target.hpp"

namespace ads::block {

namespace {

using utility::text::ascii_lower_in_place;
using utility::text::to_lower;

bool contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

std::string host_of(std::string_view url) {
    http::uri u;
    if (url.empty() || !http::uri_factory::parse(url, u)) return {};
    return std::move(u.host);
}

bool is_ip_literal(std::string_view h) {
    if (h.find(':') != std::string_view::npos) return true;
    if (h.empty()) return false;
    int dots = 0;
    for (char c : h) {
        if (c == '.') ++dots;
        else if (c < '0' || c > '9') return false;
    }
    return dots == 3;
}

std::string_view unbracket(std::string_view h) {
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h.substr(1, h.size() - 2);
    return h;
}

std::string_view last_two_labels(std::string_view h) {
    const auto last = h.rfind('.');
    if (last == std::string_view::npos || last == 0) return h;
    const auto second = h.rfind('.', last - 1);
    return second == std::string_view::npos ? h : h.substr(second + 1);
}

// `name` is the host or one of its parent domains.
bool domain_matches(std::string_view host, std::string_view name) {
    if (name.empty() || host.size() < name.size() || !host.ends_with(name)) return false;
    return host.size() == name.size() || host[host.size() - name.size() - 1] == '.';
}

bool is_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

std::size_t scheme_length(std::string_view url) {
    for (std::string_view p : {"https://www.", "http://www.", "https://", "http://"})
        if (url.starts_with(p)) return p.size();
    return 0;
}

// The text before a domain-anchored literal: scheme (and "www.") aside, nothing or whole labels.
bool domain_prefix_ok(std::string_view prefix) {
    prefix.remove_prefix(scheme_length(prefix));
    if (prefix.empty()) return true;
    if (prefix.back() != '.') return false;
    return std::all_of(prefix.begin(), prefix.end(), is_host_char);
}

// Whether some occurrence of `lit` has a prefix that passes the domain-prefix check. Every
// occurrence inside the host part is tried; none after it can pass.
bool domain_occurrence(std::string_view url, std::string_view lit) {
    const std::size_t scheme = scheme_length(url);
    std::size_t host_end = scheme;
    while (host_end < url.size() && is_host_char(url[host_end])) ++host_end;
    for (std::size_t at = url.find(lit); at != std::string_view::npos && at <= host_end; at = url.find(lit, at + 1))
        if (domain_prefix_ok(url.substr(0, at))) return true;
    return false;
}

// Negated options all have to hold ("none of these types"); positive ones are alternatives.
bool types_pass(const filter& f, const context& c) {
    const std::pair<std::int32_t, bool> types[] = {
        {f.script, c.script},         {f.image, c.image},
        {f.stylesheet, c.stylesheet}, {f.object, c.object},
        {f.xmlhttprequest, c.xmlhttprequest}, {f.object_subrequest, c.object_subrequest},
        {f.subdocument, c.subdocument}};
    bool any_positive = false, positive_held = false;
    for (const auto& [option, has] : types) {
        if (option == negated && has) return false;
        if (option == given) {
            any_positive = true;
            positive_held = positive_held || has;
        }
    }
    return !any_positive || positive_held;
}

bool plain_matches(const filter& f, std::string_view url) {
    const std::string_view lit = f.text;
    const bool start = f.flags & start_anchor, end = f.flags & end_anchor, domain = f.flags & domain_anchor;
    if (end) {
        if (!url.ends_with(lit)) return false;
        const std::size_t at = url.size() - lit.size();
        if (start) return at == 0;
        if (domain) return domain_prefix_ok(url.substr(0, at));
        return true;
    }
    if (start) return url.starts_with(lit);
    if (domain) return domain_occurrence(url, lit);
    return url.find(lit) != std::string_view::npos;
}

constexpr std::uint64_t mix_constant = 0x9E3779B97F4A7C15ULL;
constexpr unsigned bloom_bits = 20;

// The key filter is blocked: each key sets two bits of one 64-bit word, so a window costs one load
// and far fewer windows of a URL reach the table than with one bit. The word comes from the top
// bits of the mixed key, the two bits from its middle; the table slot uses the low bits.
struct bloom_probe {
    std::size_t word;
    std::uint64_t mask;
};
bloom_probe bloom_of(std::uint64_t mixed) {
    return {static_cast<std::size_t>(mixed >> (64 - (bloom_bits - 6))),
            (std::uint64_t{1} << ((mixed >> 32) & 63)) | (std::uint64_t{1} << ((mixed >> 38) & 63))};
}

std::uint32_t load4(const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

std::uint32_t short_hash(std::uint32_t v) { return (v * 0x9E3779B1u) >> 16; }

// Windows holding one of these appear in most URLs.
bool common_in_urls(std::string_view w) {
    for (std::string_view c : {"://", "www.", "http", "ttp", ".com", "com/", ".net", "net/", ".org", "html", ".php",
                               "/wp-", "/js/", ".js"})
        if (w.find(c) != std::string_view::npos) return true;
    return false;
}

// How common a 4-byte window is in URLs: a known common text, else the bytes that most URLs hold.
int common_chars(std::uint32_t w) {
    char b[4];
    std::memcpy(b, &w, 4);
    int n = common_in_urls(std::string_view(b, 4)) ? 100 : 0;
    for (char c : b) n += std::string_view("/:.-_?=&w").find(c) != std::string_view::npos;
    return n;
}

// Runs already tried in this probe: trying a rule again on the same context gives the same answer.
class seen_set {
public:
    bool insert(std::uint32_t v) {
        if (big_) return big_->insert(v).second;
        if (std::find(small_, small_ + n_, v) != small_ + n_) return false;
        if (n_ < std::size(small_)) {
            small_[n_++] = v;
            return true;
        }
        big_.emplace(small_, small_ + n_);
        return big_->insert(v).second;
    }

private:
    std::uint32_t small_[32];
    std::size_t n_ = 0;
    std::optional<std::unordered_set<std::uint32_t>> big_;
};

}  // namespace

namespace {

// The built-in suffix tree, one for every engine (it never changes once parsed).
const std::shared_ptr<ads::tlds>& shared_tree() {
    static const std::shared_ptr<ads::tlds> tree = ::tlds::tlds();
    return tree;
}

// The registered domain of `host` in `tree`; with the shared tree, this thread's last answer for
// the referring host is kept, since the requests of one page share it.
void registered_domain_of(const ads::itlds& tree, const std::string& host, bool referring, std::string& out) {
    if (!referring || &tree != shared_tree().get()) {
        tree.registered_domain(host, out);
        return;
    }
    struct last_domain {
        bool set = false;
        std::string host, domain;
    };
    thread_local last_domain memo;
    if (!memo.set || memo.host != host) {
        memo.domain.clear();
        tree.registered_domain(host, memo.domain);
        memo.host = host;
        memo.set = true;
    }
    out = memo.domain;
}

bool third_party_between(std::string_view host, std::string_view referer_host, const ads::itlds& tree) {
    const std::string a = to_lower(unbracket(host));
    const std::string b = to_lower(unbracket(referer_host));
    if (is_ip_literal(a) || is_ip_literal(b)) return a != b;
    std::string da, db;
    registered_domain_of(tree, a, false, da);
    registered_domain_of(tree, b, true, db);
    if (!da.empty() && !db.empty()) return da != db;
    return last_two_labels(a) != last_two_labels(b);
}

// The party test once the Referer is parsed (`referer_parsed` false when it did not parse). Each
// list's engine asks it in turn of the same request: with the shared tree, this thread's last
// answer is kept.
bool third_party_of(const request& r, bool referer_parsed, std::string_view referer_host, const ads::itlds& tree) {
    // A referring page without a host (about:blank, a bare scheme) cannot make a request third party.
    if (r.host.empty() || r.referer.empty() || !referer_parsed || referer_host.empty()) return false;
    if (&tree != shared_tree().get()) return third_party_between(r.host, referer_host, tree);
    struct last_answer {
        bool set = false;
        bool third = false;
        std::string host, referer_host;
    };
    thread_local last_answer memo;
    if (memo.set && memo.host == r.host && memo.referer_host == referer_host) return memo.third;
    memo.third = third_party_between(r.host, referer_host, tree);
    memo.host = r.host;
    memo.referer_host.assign(referer_host);
    memo.set = true;
    return memo.third;
}

}  // namespace

bool is_third_party(const request& r, const ads::itlds& tree) {
    if (r.host.empty() || r.referer.empty()) return false;
    http::uri u;
    const bool parsed = http::uri_factory::parse(r.referer, u);
    return third_party_of(r, parsed, u.host, tree);
}

namespace {

// The context; `with_host` false leaves `host` empty: matching reads only the referrer's host.
context build_context(const request& r, const ads::itlds& tree, bool with_host) {
    context c;
    const std::string_view url = r.url;
    const std::string_view path = url.substr(0, url.find('?'));
    const std::string_view ct = r.content_type;
    if (with_host) c.host = host_of(url);
    bool referer_parsed = false;
    if (!r.referer.empty()) {
        // The requests of one page share its Referer, and each list's engine is asked in turn with
        // the same request: remember this thread's last parse.
        struct last_parse {
            std::string referer;
            bool parsed = false;
            std::string host;
        };
        thread_local last_parse memo;
        if (memo.referer != r.referer) {
            http::uri u;
            memo.parsed = http::uri_factory::parse(r.referer, u);
            memo.host = memo.parsed ? std::move(u.host) : std::string();
            memo.referer = r.referer;
        }
        referer_parsed = memo.parsed;
        c.referrer_host = memo.host;
    }
    c.script = contains(ct, "script") || path.ends_with(".js");
    c.image = contains(ct, "image/") || path.ends_with(".gif") || path.ends_with(".png") || path.ends_with(".jpg") ||
              path.ends_with(".bmp");
    c.stylesheet = contains(ct, "stylesheet") || path.ends_with(".css");
    c.object = path.ends_with(".swf") || contains(ct, "application/x-shockwave-flash");
    c.xmlhttprequest = r.xmlhttprequest;
    c.third_party = third_party_of(r, referer_parsed, c.referrer_host, tree);
    c.object_subrequest =
        !r.referer.empty() &&
        (((contains(r.accept, "application/xml") || contains(r.accept, "application/xhtml+xml")) &&
          path.ends_with("crossdomain.xml")) ||
         c.object);
    c.subdocument = r.document_hint && (path.ends_with(".html") || path.ends_with(".htm")) && !r.referer.empty() &&
                    c.third_party;
    c.url.assign(url);
    ascii_lower_in_place(c.url);
    ascii_lower_in_place(c.host);
    ascii_lower_in_place(c.referrer_host);
    if (!c.url.empty()) {
        if (!c.url.starts_with("http://") && !c.url.starts_with("https://")) c.prefixed = "http://" + c.url;
    }
    return c;
}

}  // namespace

context make_context(const request& r, const ads::itlds& tree) { return build_context(r, tree, true); }

bool test_filter(const filter& f, const context& c) {
    const std::string_view url = c.probe_url();
    if (url.empty()) return false;
    if (!f.include_domains.empty() &&
        std::none_of(f.include_domains.begin(), f.include_domains.end(),
                     [&](const std::string& d) { return domain_matches(c.referrer_host, d); }))
        return false;
    if (std::any_of(f.exclude_domains.begin(), f.exclude_domains.end(),
                    [&](const std::string& d) { return domain_matches(c.referrer_host, d); }))
        return false;
    if (f.third_party == given && !c.third_party) return false;
    if (f.third_party == negated && c.third_party) return false;
    if (!types_pass(f, c)) return false;
    if (f.flags & plain) return plain_matches(f, url);
    if (!pieces_in_order(f, url)) return false;
    if ((f.piece_anchors & piece_after_domain) && !domain_occurrence(url, f.pieces.front())) return false;
    const re2::RE2* re = f.regex ? f.regex->get() : nullptr;
    return re && re2::RE2::PartialMatch(url, *re);
}

// ---- loader ----

loader::loader(std::string id, const std::string& path)
    : id_(std::move(id)), path_(path), names_(known_option_names()) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("failed input stream " + path);
}

loader::~loader() {
    if (fd_ >= 0) ::close(fd_);
}

bool loader::read_line(std::uint64_t offset, std::string& line) const {
    line.clear();
    char buf[512];
    bool any = false;
    for (;;) {
        const ssize_t n = ::pread(fd_, buf, sizeof buf, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return any;
        any = true;
        const auto* nl = static_cast<const char*>(std::memchr(buf, '\n', static_cast<std::size_t>(n)));
        if (nl) {
            line.append(buf, static_cast<std::size_t>(nl - buf));
            return true;
        }
        line.append(buf, static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
}

// ---- index ----

index::index(std::shared_ptr<const loader> l, std::vector<pending> keyed, std::vector<filter> unkeyed)
    : loader_(std::move(l)), unkeyed_(std::move(unkeyed)) {
    std::stable_sort(keyed.begin(), keyed.end(), [](const pending& a, const pending& b) { return a.key < b.key; });
    keys_.reserve(keyed.size());
    offsets_.reserve(keyed.size());
    for (const auto& p : keyed) {
        keys_.push_back(p.key);
        offsets_.push_back(p.offset);
    }
    rules_ = std::make_unique<std::atomic<const filter*>[]>(keys_.size());
    for (std::size_t i = 0; i < keys_.size(); ++i) rules_[i].store(nullptr, std::memory_order_relaxed);

    std::size_t distinct = 0;
    for (std::size_t i = 0; i < keys_.size(); ++i)
        if (i == 0 || keys_[i] != keys_[i - 1]) ++distinct;
    std::size_t size = 16;
    while (size < distinct * 2) size <<= 1;
    table_.assign(size, slot{0, 0, 0});
    table_mask_ = size - 1;
    bloom_.assign((std::size_t{1} << bloom_bits) / 64, 0);
    for (std::size_t i = 0; i < keys_.size();) {
        std::size_t j = i;
        while (j < keys_.size() && keys_[j] == keys_[i]) ++j;
        const std::uint64_t h = keys_[i] * mix_constant;
        const bloom_probe bp = bloom_of(h);
        bloom_[bp.word] |= bp.mask;
        for (std::uint64_t s = h & table_mask_;; s = (s + 1) & table_mask_) {
            if (table_[s].count == 0) {
                table_[s] = slot{keys_[i], static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j - i)};
                break;
            }
        }
        i = j;
    }

    // Rules without keys are reached through one 4-byte window of their literal pieces: the one
    // the fewest of these rules share. Windows with non-ASCII bytes are left out (the expression
    // engine may fold them), and rules without a usable window are tried on every request.
    std::vector<std::vector<std::uint32_t>> windows(unkeyed_.size());
    std::unordered_map<std::uint32_t, std::uint32_t> count;
    for (std::uint32_t r = 0; r < unkeyed_.size(); ++r) {
        std::string_view t = unkeyed_[r].detail;
        if (t.starts_with("||")) t.remove_prefix(2);
        else if (t.starts_with('|')) t.remove_prefix(1);
        if (t.size() >= 2 && t.back() == '|') t.remove_suffix(1);
        while (!t.empty()) {
            const auto cut = t.find_first_of("*^");
            const std::string_view piece = t.substr(0, cut);
            for (std::size_t i = 0; i + 4 <= piece.size(); ++i) {
                const std::string_view w = piece.substr(i, 4);
                if (std::all_of(w.begin(), w.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }))
                    windows[r].push_back(load4(w.data()));
            }
            if (cut == std::string_view::npos) break;
            t.remove_prefix(cut + 1);
        }
        std::sort(windows[r].begin(), windows[r].end());
        windows[r].erase(std::unique(windows[r].begin(), windows[r].end()), windows[r].end());
        for (const auto w : windows[r]) ++count[w];
    }
    short_bloom_.assign(65536 / 32, 0);
    for (std::uint32_t r = 0; r < unkeyed_.size(); ++r) {
        if (windows[r].empty()) {
            scan_.push_back(r);
            continue;
        }
        std::uint32_t best = windows[r].front();
        for (const auto w : windows[r])
            if (common_chars(w) < common_chars(best) || (common_chars(w) == common_chars(best) && count[w] < count[best]))
                best = w;
        short_keys_.emplace_back(best, r);
        const std::uint32_t b = short_hash(best);
        short_bloom_[b / 32] |= 1u << (b % 32);
    }
    std::stable_sort(short_keys_.begin(), short_keys_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
}

index::~index() {
    for (std::size_t i = 0; i < keys_.size(); ++i) delete rules_[i].load(std::memory_order_acquire);
}

std::int64_t index::find_run(std::uint64_t key, std::uint32_t& count) const {
    const std::uint64_t h = key * mix_constant;
    const bloom_probe bp = bloom_of(h);
    if ((bloom_[bp.word] & bp.mask) != bp.mask) return -1;
    for (std::uint64_t s = h & table_mask_;; s = (s + 1) & table_mask_) {
        const slot& sl = table_[s];
        if (sl.count == 0) return -1;
        if (sl.key == key) {
            count = sl.count;
            return sl.first;
        }
    }
}

// The list file was read whole when the engine was made, so a rule line fails here only when the file
// changed or broke since; every request that reaches the rule tries it again.
void index::skip_unreadable(std::size_t entry, const char* why) const {
    unreadable_.fetch_add(1, std::memory_order_relaxed);
    static utility::log::rate_limit limit(5, std::chrono::seconds(10));
    std::uint64_t held = 0;
    if (!limit.admit(held)) return;
    spdlog::warn("ads::block - the rule at byte {} of list '{}' ({}) is skipped: {}{}", offsets_[entry], loader_->id(),
                 loader_->path(), why, utility::log::suppressed_note(held));
}

const filter* index::load(std::size_t entry) const {
    if (const filter* f = rules_[entry].load(std::memory_order_acquire)) return f;
    std::string line;
    if (!loader_->read_line(offsets_[entry], line)) {
        skip_unreadable(entry, "its line cannot be read");
        return nullptr;
    }
    prepare_accepted_line(line);
    auto parsed = parse_filter(line, loader_->names());
    if (!parsed) {
        skip_unreadable(entry, "its line no longer reads as a rule");
        return nullptr;
    }
    auto* fresh = new filter(std::move(*parsed));
    const filter* expected = nullptr;
    if (rules_[entry].compare_exchange_strong(expected, fresh, std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
        loaded_.fetch_add(1, std::memory_order_relaxed);
        return fresh;
    }
    delete fresh;  // another thread published it first
    return expected;
}

const filter* index::probe_keyed(const context& c) const {
    const std::string_view url = c.probe_url();
    if (url.size() < 8 || keys_.empty()) return nullptr;
    seen_set seen;
    std::uint64_t h = window_hash(url.data());
    for (std::size_t i = 0;; ++i) {
        std::uint32_t count = 0;
        const std::int64_t first = find_run(h, count);
        if (first >= 0 && seen.insert(static_cast<std::uint32_t>(first))) {
            for (std::uint32_t k = 0; k < count; ++k) {
                const filter* f = load(static_cast<std::size_t>(first) + k);
                if (f && test_filter(*f, c)) return f;
            }
        }
        if (i + 8 >= url.size()) break;
        h = roll_hash(h, url[i], url[i + 8]);
    }
    return nullptr;
}

const filter* index::probe_unkeyed(const context& c) const {
    const std::string_view url = c.probe_url();
    if (!short_keys_.empty() && url.size() >= 4) {
        seen_set seen;
        for (std::size_t i = 0; i + 4 <= url.size(); ++i) {
            const std::uint32_t v = load4(url.data() + i);
            const std::uint32_t b = short_hash(v);
            if ((short_bloom_[b / 32] & (1u << (b % 32))) == 0) continue;
            auto it = std::lower_bound(short_keys_.begin(), short_keys_.end(), v,
                                       [](const auto& e, std::uint32_t x) { return e.first < x; });
            if (it == short_keys_.end() || it->first != v ||
                !seen.insert(static_cast<std::uint32_t>(it - short_keys_.begin())))
                continue;
            for (; it != short_keys_.end() && it->first == v; ++it)
                if (test_filter(unkeyed_[it->second], c)) return &unkeyed_[it->second];
        }
    }
    for (std::uint32_t r : scan_)
        if (test_filter(unkeyed_[r], c)) return &unkeyed_[r];
    return nullptr;
}

const filter* index::probe(const context& c) const {
    if (c.url.empty()) return nullptr;
    if (const filter* f = probe_keyed(c)) return f;
    return probe_unkeyed(c);
}

// ---- engine ----

engine1::engine1(std::shared_ptr<const loader> l) : loader_(std::move(l)), tree_(shared_tree()) {
    // The reading pass: the whole file once, line by line with each line's byte offset.
    std::string text;
    {
        char buf[65536];
        for (;;) {
            const ssize_t n = ::pread(loader_->fd(), buf, sizeof buf, static_cast<off_t>(text.size()));
            if (n < 0) {
                if (errno == EINTR) continue;
                throw std::runtime_error("failed input stream " + loader_->path());
            }
            if (n == 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
    }
    struct keyed_line {
        std::uint64_t offset;
        std::uint32_t first, last;  // its keys in all_keys
        int which;
    };
    std::vector<keyed_line> keyed_lines;
    std::vector<std::uint64_t> all_keys;
    std::vector<filter> unkeyed[2];
    std::string line;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t nl = text.find('\n', pos);
        const std::size_t end = nl == std::string::npos ? text.size() : nl;
        const std::string_view raw(text.data() + pos, end - pos);
        const std::uint64_t offset = pos;
        pos = end + 1;
        line.assign(raw);
        line_notes notes;
        const line_kind kind = prepare_line(line, &notes);
        if (kind == line_kind::skipped) continue;
        for (const auto& host : notes.bad_hosts)
            spdlog::warn("ad-block rule entry '{}' of list '{}' ({}) is not a valid host name and is skipped", host,
                         loader_->id(), loader_->path());
        if (!notes.dead.empty())
            spdlog::warn("ads::block - the rule '{}' of list '{}' ({}) can never match a request: {}", raw, loader_->id(),
                         loader_->path(), notes.dead);
        const int which = kind == line_kind::exception ? 1 : 0;
        std::string_view pattern;
        if (!pre_parse(line, loader_->names(), pattern)) continue;
        const auto first = static_cast<std::uint32_t>(all_keys.size());
        window_keys(pattern, all_keys);
        if (all_keys.size() == first) {
            line.assign(raw);
            prepare_accepted_line(line);
            if (auto f = parse_filter(line, loader_->names())) unkeyed[which].push_back(std::move(*f));
        } else {
            keyed_lines.push_back({offset, first, static_cast<std::uint32_t>(all_keys.size()), which});
        }
    }
    text.clear();
    text.shrink_to_fit();
    // Each rule is filed under one of its keys; any of them finds it, since every URL the rule
    // matches holds all of them. The key that the fewest rules share is taken (the smallest on a
    // tie), so that windows common in URLs such as "-content" do not draw many rules at once.
    // Rule counts per key, approximate: one saturating byte per hash bucket (a small table that
    // stays in cache; a collision only makes a key look more shared than it is).
    constexpr unsigned count_bits = 21;
    std::vector<std::uint8_t> shared_by(std::size_t{1} << count_bits, 0);
    auto bucket = [](std::uint64_t k) { return (k * 0x9E3779B97F4A7C15ULL) >> (64 - count_bits); };
    for (const std::uint64_t k : all_keys) {
        auto& n = shared_by[bucket(k)];
        if (n != 255) ++n;
    }
    std::vector<index::pending> keyed[2];
    for (const auto& kl : keyed_lines) {
        std::uint64_t best = all_keys[kl.first];
        std::uint32_t best_count = shared_by[bucket(best)];
        for (std::uint32_t i = kl.first + 1; i < kl.last; ++i) {
            const std::uint64_t k = all_keys[i];
            const std::uint32_t c = shared_by[bucket(k)];
            if (c < best_count || (c == best_count && k < best)) {
                best = k;
                best_count = c;
            }
        }
        keyed[kl.which].push_back({best, kl.offset});
    }
    all_keys = {};
    all_keys.shrink_to_fit();
    block_ = std::make_unique<index>(loader_, std::move(keyed[0]), std::move(unkeyed[0]));
    exceptions_ = std::make_unique<index>(loader_, std::move(keyed[1]), std::move(unkeyed[1]));
    // The reading pass leaves large freed blocks; give them back to the system.
    ::malloc_trim(0);
}

result engine1::match(const request& r) const {
    result out;
    const context c = build_context(r, *tree_, false);
    const filter* hit = block_->probe(c);
    if (!hit || exceptions_->probe(c)) return out;
    out.list_id = loader_->id();
    out.detail = hit->detail.substr(0, 64);
    return out;
}

}  // namespace ads::block

namespace adb::urls {

std::shared_ptr<ads::block::iengine> engine_factory(const list_definition& def) {
    if (def.id.empty()) throw std::runtime_error("adb::urls::engine_factory - id is empty");
    std::error_code ec;
    const auto st = std::filesystem::status(def.path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        throw std::filesystem::filesystem_error("status", def.path, ec);
    if (!std::filesystem::is_regular_file(st)) throw std::runtime_error("adb::urls::engine_factory - db is not a file");
    auto l = std::make_shared<const ads::block::loader>(def.id, def.path);
    return std::make_shared<ads::block::engine1>(std::move(l));
}

}  // namespace adb::urls
