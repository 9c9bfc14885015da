#include "services/traffic/input/ofx_scan.hpp"

#include <bit>
#include <cstring>
#include <iterator>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace input::ofx {

namespace {

// Nesting the scanner follows; deeper lines go to the grammar, whose limit and texts hold.
constexpr int max_depth = 16;
// Bytes after the line's NUL that may be read: a string search reads 16 at a time.
constexpr std::size_t padding = 32;

#define OFX_LIKELY(x) __builtin_expect(!!(x), 1)
#define OFX_UNLIKELY(x) __builtin_expect(!!(x), 0)

bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// JSON's white space; the NUL at the end is none.
void skip_space(const char*& p) {
    while (OFX_UNLIKELY(static_cast<unsigned char>(*p) <= ' ') && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'))
        ++p;
}

// The first quote, backslash or control byte from `p` on; the NUL after the line is one. Any other
// byte, UTF-8 or not, stands for itself in a string, as in the grammar.
const char* string_stop(const char* p) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1F);
    while (true) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                         _mm_cmpeq_epi8(_mm_max_epu8(x, control), control));
        if (const int mask = _mm_movemask_epi8(hit)) return p + std::countr_zero(static_cast<unsigned>(mask));
        p += 16;
    }
#else
    while (true) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20) return p;
        ++p;
    }
#endif
}

using field = scanner::field;
using ctx = scanner::ctx;

// A read key: its lower-case bytes, the bytes where the line may have an upper-case letter
// instead, and the bytes it has, as two words each, so a key of the line is matched in a few steps.
struct entry {
    std::uint64_t lower[2], letters[2], bytes[2];
    std::string_view text;
    field f;
};

entry entry_of(std::string_view key, field f) {
    unsigned char lower[16] = {}, letters[16] = {}, bytes[16] = {};
    for (std::size_t i = 0; i < key.size(); ++i) {
        lower[i] = static_cast<unsigned char>(key[i]);
        letters[i] = key[i] >= 'a' && key[i] <= 'z' ? 0x20 : 0;
        bytes[i] = 0xFF;
    }
    entry e{};
    std::memcpy(e.lower, lower, 16);
    std::memcpy(e.letters, letters, 16);
    std::memcpy(e.bytes, bytes, 16);
    e.text = key;
    e.f = f;
    return e;
}

// `k` may be read 16 bytes on (the line's padding); the key's size is the entry's.
bool matches(const entry& e, const char* k) {
    std::uint64_t w[2];
    std::memcpy(w, k, 16);
    return ((((w[0] | e.letters[0]) ^ e.lower[0]) & e.bytes[0]) | (((w[1] | e.letters[1]) ^ e.lower[1]) & e.bytes[1])) == 0;
}

constexpr int contexts = 8;
constexpr std::size_t longest = 16;
constexpr int same_size = 3;  // the most read keys of one size in one object

// The keys read in each object, by their size; the line's keys match them without regard to ASCII case.
struct tables {
    const entry* by_size[contexts][longest + 1][same_size] = {};
    std::vector<entry> all;

    tables() {
        using namespace std::string_view_literals;
        const struct {
            ctx c;
            std::string_view key;
            field f;
        } keys[] = {
            {ctx::top, "timestamp"sv, field::timestamp}, {ctx::top, "session"sv, field::session},
            {ctx::top, "flow"sv, field::obj_flow},
            {ctx::flow, "style"sv, field::style}, {ctx::flow, "meta"sv, field::obj_meta},
            {ctx::flow, "request"sv, field::obj_request}, {ctx::flow, "response"sv, field::obj_response},
            {ctx::meta, "user_ip"sv, field::user_ip}, {ctx::meta, "user_name"sv, field::user_name},
            {ctx::meta, "cread"sv, field::cread}, {ctx::meta, "cwritten"sv, field::cwritten},
            {ctx::request, "method"sv, field::method}, {ctx::request, "url"sv, field::url},
            {ctx::request, "headers"sv, field::arr_headers}, {ctx::request, "categories"sv, field::categories},
            {ctx::request, "verdict"sv, field::obj_verdict}, {ctx::request, "policy"sv, field::policy},
            {ctx::request, "reason"sv, field::reason},
            {ctx::verdict, "type"sv, field::type}, {ctx::verdict, "info"sv, field::obj_info},
            {ctx::info, "param1"sv, field::param1}, {ctx::info, "param2"sv, field::param2},
            {ctx::info, "debug"sv, field::debug},
            {ctx::response, "code"sv, field::code}, {ctx::response, "code_str"sv, field::code_str},
            {ctx::header, "name"sv, field::hname}, {ctx::header, "value"sv, field::hvalue},
        };
        all.reserve(std::size(keys));
        for (const auto& k : keys) all.push_back(entry_of(k.key, k.f));
        for (std::size_t i = 0; i < std::size(keys); ++i) {
            auto& slot = by_size[keys[i].c][keys[i].key.size()];
            int n = 0;
            while (slot[n] != nullptr) ++n;
            slot[n] = &all[i];
        }
    }
};

const tables& the_tables() {
    static const tables t;
    return t;
}

field lookup(const tables& t, ctx c, const char* k, std::size_t n) {
    if (n > longest) return field::none;
    for (const entry* e : t.by_size[c][n]) {
        if (e == nullptr) break;
        if (matches(*e, k)) return e->f;
    }
    return field::none;
}

bool is_host(std::string_view name) {
    return name.size() == 4 && (name[0] | 0x20) == 'h' && (name[1] | 0x20) == 'o' && (name[2] | 0x20) == 's' &&
           (name[3] | 0x20) == 't';
}

// The object a key opens, or false when the key holds something else.
bool object_context(field f, ctx& next) {
    switch (f) {
        case field::obj_flow: next = ctx::flow; return true;
        case field::obj_meta: next = ctx::meta; return true;
        case field::obj_request: next = ctx::request; return true;
        case field::obj_response: next = ctx::response; return true;
        case field::obj_verdict: next = ctx::verdict; return true;
        case field::obj_info: next = ctx::info; return true;
        default: return false;
    }
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The escape at `p` (past its backslash): its code point, or -1 when the grammar must judge it.
// A UTF-16 surrogate is one of those: only the grammar pairs them.
long escape(const char*& p) {
    switch (*p++) {
        case '"': return '"';
        case '\\': return '\\';
        case '/': return '/';
        case 'b': return '\b';
        case 'f': return '\f';
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        case 'u': {
            long cp = 0;
            for (int i = 0; i < 4; ++i) {
                const int d = hex_digit(p[i]);  // stops at the NUL before passing the end
                if (d < 0) return -1;
                cp = cp * 16 + d;
            }
            p += 4;
            if (cp >= 0xD800 && cp <= 0xDFFF) return -1;
            return cp;
        }
        default: return -1;
    }
}

void append_utf8(std::string& s, long cp) {
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool literal(const char*& p, const char (&word)[5]) {
    if (std::memcmp(p, word, 4) != 0) return false;
    p += 4;
    return true;
}

// The steps below take the position of what they read and give the position after it, or null
// when the line is not theirs to read.

// At '"': a string passed over.
inline const char* skip_string(const char* p) {
    const char* stop = string_stop(p + 1);
    while (OFX_UNLIKELY(*stop == '\\')) {
        const char* q = stop + 1;
        if (escape(q) < 0) return nullptr;
        stop = string_stop(q);
    }
    if (*stop != '"') return nullptr;
    return stop + 1;
}

// The fraction and exponent of a number, if any, from `p` on.
const char* skip_fraction(const char* p) {
    if (*p == '.') {
        ++p;
        if (!is_digit(*p)) return nullptr;
        do ++p;
        while (is_digit(*p));
    }
    if (OFX_UNLIKELY(*p == 'e' || *p == 'E')) {
        ++p;
        if (*p == '+' || *p == '-') ++p;
        const char* digits = p;
        while (is_digit(*p)) ++p;
        if (p == digits || p - digits > 4) return nullptr;
    }
    return p;
}

// A number of the JSON grammar. Exponents of more than four digits are the grammar's: it refuses
// some of them.
const char* skip_number(const char* p) {
    if (*p == '-') ++p;
    if (*p == '0') {
        ++p;
    } else if (is_digit(*p)) {
        do ++p;
        while (is_digit(*p));
    } else {
        return nullptr;
    }
    return skip_fraction(p);
}

// Any value, checked as the grammar would and passed over, in one loop over its nesting;
// `depth` counts the enclosing objects. White space is looked for only where the expected byte is
// not found: the proxy writes none.
const char* skip_value(const char* p, int depth) {
    std::uint32_t objects = 0;  // a bit a level inside the value: set for an object, clear for an array
    int level = 0;
value:
    if (is_digit(*p)) {
        // The common value: a small count, "0" most often.
        if (*p == '0') ++p;
        else do ++p;
        while (is_digit(*p));
        if (OFX_UNLIKELY(*p == '.' || *p == 'e' || *p == 'E')) {
            if (!(p = skip_fraction(p))) return nullptr;
        }
    } else switch (*p) {
        case '-':
            if (!(p = skip_number(p))) return nullptr;
            break;
        case '"':
            if (!(p = skip_string(p))) return nullptr;
            break;
        case '{':
            if (depth + level >= max_depth) return nullptr;
            ++p;
            skip_space(p);
            if (*p == '}') {
                ++p;
                break;
            }
            objects = (objects << 1) | 1;
            ++level;
            goto key;
        case '[':
            if (depth + level >= max_depth) return nullptr;
            ++p;
            skip_space(p);
            if (*p == ']') {
                ++p;
                break;
            }
            objects <<= 1;
            ++level;
            goto value;
        case 'n':
            if (!literal(p, "null")) return nullptr;
            break;
        case 't':
            if (!literal(p, "true")) return nullptr;
            break;
        case 'f':
            if (std::memcmp(p, "false", 5) != 0) return nullptr;
            p += 5;
            break;
        case ' ': case '\t': case '\n': case '\r':
            skip_space(p);
            goto value;
        default:
            return nullptr;
    }
    while (level > 0) {
        if (*p == ',') {
            ++p;
            if (objects & 1) goto key;
            goto value;
        }
        if (*p == ((objects & 1) ? '}' : ']')) {
            ++p;
            objects >>= 1;
            --level;
            continue;
        }
        if (!is_space(*p)) return nullptr;
        skip_space(p);
    }
    return p;
key:
    if (*p != '"') {
        skip_space(p);
        if (*p != '"') return nullptr;
    }
    if (!(p = skip_string(p))) return nullptr;
    if (*p != ':') {
        skip_space(p);
        if (*p != ':') return nullptr;
    }
    ++p;
    goto value;
}

// A read integer. Only the plain forms whose value is certain are taken: -0, fractions, exponents
// and more than 18 digits are the grammar's.
const char* integer(const char* p, std::int64_t& out) {
    const bool negative = *p == '-';
    if (negative) ++p;
    if (!is_digit(*p)) return nullptr;
    std::int64_t v = 0;
    if (*p == '0') {
        if (negative) return nullptr;
        ++p;
    } else {
        const char* start = p;
        do v = v * 10 + (*p++ - '0');
        while (is_digit(*p) && p - start < 18);
        if (is_digit(*p)) return nullptr;
    }
    if (*p == '.' || *p == 'e' || *p == 'E') return nullptr;
    out = negative ? -v : v;
    return p;
}

}  // namespace

bool scanner::read(std::string_view line, Record& r, texts& t, domain_cache* domains) {
    domains_ = domains;
    if (line.empty() || line.front() != '{') return false;
    if (room_ < line.size() + 1 + padding) {
        room_ = line.size() + 1 + padding + line.size() / 2;
        copy_ = std::make_unique_for_overwrite<char[]>(room_);
    }
    std::memcpy(copy_.get(), line.data(), line.size());
    std::memset(copy_.get() + line.size(), 0, 1 + padding);
    for (auto& s : slots_) s.v = {};
    session_ = code_ = 0;
    host_seen_ = false;
    const char* p = object(copy_.get(), ctx::top, 1);
    if (!p) return false;
    skip_space(p);
    if (p != copy_.get() + line.size()) return false;

    r.Session = session_;
    r.ResponseCode = code_;
    r.RequestMethod.assign(slots_[method].v);
    r.Verdict.assign(slots_[type].v);
    r.Param1.assign(slots_[param1].v);
    r.Param2.assign(slots_[param2].v);
    r.Debug.assign(slots_[debug].v);
    r.Policy.assign(slots_[policy].v);
    r.Member.assign(slots_[reason].v);
    r.ResponseStatus.assign(slots_[code_str].v);
    t.stamp = slots_[timestamp].v;
    t.style = slots_[style].v;
    t.user_ip = slots_[user_ip].v;
    t.user_name = slots_[user_name].v;
    t.cread = slots_[cread].v;
    t.cwritten = slots_[cwritten].v;
    t.url = slots_[url].v;
    t.categories = slots_[categories].v;
    t.host = slots_[host].v;
    t.host_seen = host_seen_;
    return true;
}

// At '{' of an object whose keys are looked up; `depth` counts it.
const char* scanner::object(const char* p, ctx c, int depth) {
    const tables& tables = the_tables();
    ++p;
    skip_space(p);
    if (*p == '}') return p + 1;
    while (true) {
        if (*p != '"') {
            skip_space(p);
            if (*p != '"') return nullptr;
        }
        const char* key = p + 1;
        const char* stop = string_stop(key);
        if (*stop != '"') return nullptr;  // escaped keys are the grammar's
        p = stop + 1;
        if (*p != ':') {
            skip_space(p);
            if (*p != ':') return nullptr;
        }
        ++p;
        const field f = lookup(tables, c, key, static_cast<std::size_t>(stop - key));
        if (f == field::none) {
            // Strings and counts, the most of what is passed over, without the nesting loop.
            if (*p == '"') p = skip_string(p);
            else if (is_digit(*p)) {
                const char* q = p + 1;
                if (*p != '0') while (is_digit(*q)) ++q;
                p = *q == '.' || *q == 'e' || *q == 'E' ? skip_value(p, depth) : q;
            } else {
                p = skip_value(p, depth);
            }
        } else {
            skip_space(p);
            p = value(p, f, depth);
            // The domain's memory is far from the line: it loads while the rest of the line is read.
            if (f == field::url && p && domains_) domains_->prefetch(slots_[method].v, slots_[url].v);
        }
        if (!p) return nullptr;
        if (*p != ',' && *p != '}') skip_space(p);
        if (*p == ',') {
            ++p;
            continue;
        }
        if (*p != '}') return nullptr;
        return p + 1;
    }
}

// A member's value; a null leaves the key as if absent, as in the grammar.
const char* scanner::value(const char* p, field f, int depth) {
    switch (*p) {
        case '"':
            if (f >= texts_end) return nullptr;
            return text(p, slots_[f]);
        case '{': {
            ctx next;
            if (!object_context(f, next) || depth >= max_depth) return nullptr;
            return object(p, next, depth + 1);
        }
        case '[':
            if (f != field::arr_headers || depth >= max_depth) return nullptr;
            return headers(p, depth + 1);
        case 'n': return literal(p, "null") ? p : nullptr;
        default:
            if (f == field::session) return integer(p, session_);
            if (f == field::code) return integer(p, code_);
            return nullptr;
    }
}

// At '['. Headers are objects of a name and a value; nulls and arrays among them are passed over.
// The last one named "host" in any case gives the host.
const char* scanner::headers(const char* p, int depth) {
    ++p;
    skip_space(p);
    if (*p == ']') return p + 1;
    while (true) {
        switch (*p) {
            case 'n':
                if (!literal(p, "null")) return nullptr;
                break;
            case '[':
                if (!(p = skip_value(p, depth))) return nullptr;
                break;
            case '{': {
                if (depth >= max_depth) return nullptr;
                slots_[hname].v = {};
                slots_[hvalue].v = {};
                if (!(p = object(p, ctx::header, depth + 1))) return nullptr;
                if (is_host(slots_[hname].v)) {
                    slot& from = slots_[hvalue];
                    slot& to = slots_[host];
                    if (!from.v.empty() && from.v.data() == from.own.data()) {
                        to.own.assign(from.v);
                        to.v = to.own;
                    } else {
                        to.v = from.v;
                    }
                    host_seen_ = true;
                }
                break;
            }
            default: return nullptr;
        }
        skip_space(p);
        if (*p == ',') {
            ++p;
            skip_space(p);
            continue;
        }
        if (*p != ']') return nullptr;
        return p + 1;
    }
}

// At '"': a string read key. Without escapes it stays a view.
const char* scanner::text(const char* p, slot& s) {
    const char* start = p + 1;
    const char* stop = string_stop(start);
    if (OFX_LIKELY(*stop == '"')) {
        s.v = std::string_view(start, static_cast<std::size_t>(stop - start));
        return stop + 1;
    }
    s.own.assign(start, stop);
    while (*stop == '\\') {
        const char* q = stop + 1;
        const long cp = escape(q);
        if (cp < 0) return nullptr;
        append_utf8(s.own, cp);
        stop = string_stop(q);
        s.own.append(q, stop);
    }
    if (*stop != '"') return nullptr;
    s.v = s.own;
    return stop + 1;
}

}  // namespace input::ofx
