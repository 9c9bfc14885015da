#include "libs.core/protocol/factory.hpp"

#include <boost/lexical_cast.hpp>

#include <array>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "libs.core/protocol/target.hpp"

namespace http {

namespace {

using detail::iequals;

// One table lookup per byte: the classes the head reader needs.
enum : std::uint8_t {
    k_tchar = 1,  // RFC 9110 tchar
    k_ctl = 2,    // control character other than tab (CR and LF included)
    k_ws = 4,     // space or tab
};

constexpr std::array<std::uint8_t, 256> make_classes() {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        std::uint8_t k = 0;
        if (detail::is_tchar(static_cast<char>(c))) k |= k_tchar;
        if (detail::is_ctl_not_tab(static_cast<char>(c))) k |= k_ctl;
        if (c == ' ' || c == '\t') k |= k_ws;
        t[static_cast<std::size_t>(c)] = k;
    }
    return t;
}

constexpr std::array<std::uint8_t, 256> classes = make_classes();

inline std::uint8_t class_of(char c) noexcept { return classes[static_cast<unsigned char>(c)]; }

[[noreturn]] void fail(const char* op, const char* what) { throw protocol_error(std::string(op) + " - " + what); }

[[noreturn]] void fail_line(const char* what, std::size_t index) {
    throw protocol_error(std::string("headers::append_lines - ") + what + " (header line " + std::to_string(index) +
                         ")");
}

bool has_cr(std::string_view s) noexcept { return std::memchr(s.data(), '\r', s.size()) != nullptr; }

// The first byte from `p` on that is below 0x20 or is 0x7F (tab, CR and LF included), or `end`.
// Sixteen bytes at a time: a line holds such a byte only at its end, as a rule.
const char* find_special(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
    const __m128i limit = _mm_set1_epi8(0x1F);
    const __m128i del = _mm_set1_epi8(0x7F);
    while (end - p >= 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i below = _mm_cmpeq_epi8(_mm_min_epu8(x, limit), x);  // unsigned x <= 0x1F
        const int mask = _mm_movemask_epi8(_mm_or_si128(below, _mm_cmpeq_epi8(x, del)));
        if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    for (; p < end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F) return p;
    }
    return end;
}

// One line of the head, with what the scan that found its end learnt about it.
struct head_line {
    std::string_view text;
    bool tab = false;  // holds a tab
    bool ctl = false;  // holds a control character other than tab (a bare CR included)
};

// The head's lines, found in one pass that also notes control characters. CR LF or a bare LF ends a
// line; a CR anywhere else stays in the line, where the checks that find it report it as a bare CR.
class line_reader {
public:
    explicit line_reader(std::string_view head) : p_(head.data()), end_(head.data() + head.size()) {}

    bool next(head_line& line) {
        if (p_ == end_) return false;
        line.tab = false;
        line.ctl = false;
        const char* q = p_;
        for (;;) {
            q = find_special(q, end_);
            if (q == end_) {
                line.text = std::string_view(p_, static_cast<std::size_t>(end_ - p_));
                p_ = end_;
                return true;
            }
            if (*q == '\t') {
                line.tab = true;
                ++q;
                continue;
            }
            if (*q == '\n') {
                line.text = std::string_view(p_, static_cast<std::size_t>(q - p_));
                p_ = q + 1;
                return true;
            }
            if (*q == '\r' && q + 1 < end_ && q[1] == '\n') {
                line.text = std::string_view(p_, static_cast<std::size_t>(q - p_));
                p_ = q + 2;
                return true;
            }
            // Another control character or a bare CR: the line ends at the next LF.
            line.ctl = true;
            const auto* lf = static_cast<const char*>(std::memchr(q, '\n', static_cast<std::size_t>(end_ - q)));
            const char* stop = lf ? lf : end_;
            const char* last = stop;
            if (lf && last > p_ && last[-1] == '\r') --last;
            line.text = std::string_view(p_, static_cast<std::size_t>(last - p_));
            p_ = lf ? lf + 1 : end_;
            return true;
        }
    }

private:
    const char* p_;
    const char* end_;
};

bool holds_ctl(std::string_view s) noexcept {
    for (char c : s)
        if (class_of(c) & k_ctl) return true;
    return false;
}

// HTTP-version = "HTTP/" DIGIT "." DIGIT (case-sensitive).
bool valid_version(std::string_view v) noexcept {
    return v.size() == 8 && std::memcmp(v.data(), "HTTP/", 5) == 0 && v[5] >= '0' && v[5] <= '9' && v[6] == '.' &&
           v[7] >= '0' && v[7] <= '9';
}

std::string_view trim_ws(std::string_view s) noexcept {
    std::size_t b = 0, e = s.size();
    while (b < e && (class_of(s[b]) & k_ws)) ++b;
    while (e > b && (class_of(s[e - 1]) & k_ws)) --e;
    return s.substr(b, e - b);
}

enum class field_kind : std::uint8_t { other, host, content_length, transfer_encoding };

inline field_kind kind_of(std::string_view name) noexcept {
    switch (name.size()) {
        case 4: return iequals(name, "host") ? field_kind::host : field_kind::other;
        case 14: return iequals(name, "content-length") ? field_kind::content_length : field_kind::other;
        case 17: return iequals(name, "transfer-encoding") ? field_kind::transfer_encoding : field_kind::other;
        default: return field_kind::other;
    }
}

// What the framing checks need, gathered while the fields are read.
struct framing {
    std::size_t hosts = 0;
    std::size_t first_host = 0;
    std::size_t lengths = 0;
    bool length_list = false;  // a list value ("5, 5") or more than one field
    const char* length_error = nullptr;
    std::uint64_t length = 0;
    std::size_t codings = 0;
    bool empty_coding = false;

    // Content-Length = 1*DIGIT; a list of equal values (RFC 9110 8.6) is that value.
    void add_length(std::string_view value) {
        ++lengths;
        if (length_error) return;
        if (value.empty()) {
            length_error = "Content-Length is empty";
            return;
        }
        std::size_t i = 0;
        for (;;) {
            std::size_t j = i;
            std::uint64_t v = 0;
            while (j < value.size() && value[j] >= '0' && value[j] <= '9') {
                const auto d = static_cast<std::uint64_t>(value[j] - '0');
                if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
                    length_error = "Content-Length is out of range";
                    return;
                }
                v = v * 10 + d;
                ++j;
            }
            if (j == i) {
                length_error = "Content-Length is not a number";
                return;
            }
            if (lengths > 1 || i > 0) {
                length_list = true;
                if (v != length) {
                    length_error = "different Content-Length values";
                    return;
                }
            }
            length = v;
            while (j < value.size() && (class_of(value[j]) & k_ws)) ++j;
            if (j == value.size()) return;
            if (value[j] != ',') {
                length_error = "Content-Length is not a number";
                return;
            }
            ++j;
            while (j < value.size() && (class_of(value[j]) & k_ws)) ++j;
            i = j;
        }
    }

    void add(const header& f, std::size_t index) {
        switch (kind_of(f.name)) {
            case field_kind::host:
                if (hosts++ == 0) first_host = index;
                break;
            case field_kind::content_length: add_length(f.value); break;
            case field_kind::transfer_encoding:
                ++codings;
                if (f.value.empty()) empty_coding = true;
                break;
            case field_kind::other: break;
        }
    }
};

// Replaces the Content-Length fields from `from` on by one field holding the value, where the first was.
void collapse_lengths(headers& list, std::size_t from, std::uint64_t value) {
    bool kept = false;
    std::size_t out = from;
    for (std::size_t i = from; i < list.size(); ++i) {
        if (kind_of(list[i].name) == field_kind::content_length) {
            if (kept) continue;
            kept = true;
            list[i].value = std::to_string(value);
        }
        if (out != i) list[out] = std::move(list[i]);
        ++out;
    }
    list.truncate(out);
}

// Joins the Transfer-Encoding fields from `from` on into the first of them, as one list in field
// order: the codings are judged as a whole, never by their first line alone.
void join_codings(headers& list, std::size_t from) {
    std::size_t first = list.size();
    std::size_t out = from;
    for (std::size_t i = from; i < list.size(); ++i) {
        if (kind_of(list[i].name) == field_kind::transfer_encoding) {
            if (first == list.size()) {
                first = out;
            } else {
                auto& joined = list[first].value;
                if (!joined.empty() && !list[i].value.empty()) joined += ", ";
                joined += list[i].value;
                continue;
            }
        }
        if (out != i) list[out] = std::move(list[i]);
        ++out;
    }
    list.truncate(out);
}

void remove_lengths(headers& list, std::size_t from) {
    std::size_t out = from;
    for (std::size_t i = from; i < list.size(); ++i) {
        if (kind_of(list[i].name) == field_kind::content_length) continue;
        if (out != i) list[out] = std::move(list[i]);
        ++out;
    }
    list.truncate(out);
}

// Reads the field lines after the start line into `out` (appending) and gathers the framing fields.
// Strict (requests): obs-fold, white space before ":", a non-token name, a line without ":" and a
// control character are errors. Browser-like (responses): such lines are skipped, obs-fold becomes
// a space, white space before ":" is dropped and control characters in a value become spaces. In both,
// a bare CR is an error and empty values are kept.
template <bool Strict>
void read_fields(line_reader& lines, headers& out, framing& frame, const char* op) {
    const std::size_t base = out.size();
    std::size_t index = 0;
    bool open = false;  // the last line stored a field that obs-fold may continue
    head_line scanned;
    while (lines.next(scanned)) {
        const std::string_view line = scanned.text;
        ++index;
        if (line.empty()) {
            // The end of the head; another parser would take anything after it for the body.
            while (lines.next(scanned))
                if (!scanned.text.empty()) fail(op, "empty line inside head");
            break;
        }
        if (class_of(line[0]) & k_ws) {
            if (has_cr(line)) fail(op, "bare CR in head");
            if constexpr (Strict) {
                fail_line("obsolete line folding is not allowed", index);
            } else {
                if (!open) continue;  // nothing to continue: consumed and dropped (RFC 9112 2.2)
                std::string more(trim_ws(line));
                for (auto& c : more)
                    if (class_of(c) & k_ctl) c = ' ';
                const std::string_view rest = trim_ws(more);
                if (rest.empty()) continue;
                auto& value = out[out.size() - 1].value;
                if (!value.empty()) value.push_back(' ');
                value.append(rest);
                continue;
            }
        }
        // Field name: the token up to ":".
        std::size_t i = 0;
        const std::size_t n = line.size();
        while (i < n && (class_of(line[i]) & k_tchar)) ++i;
        std::string_view name;
        if (i > 0 && i < n && line[i] == ':') {
            name = line.substr(0, i);
        } else {
            if (has_cr(line)) fail(op, "bare CR in head");
            const auto colon = line.find(':');
            if constexpr (Strict) {
                if (colon == std::string_view::npos) fail_line("header line has no colon", index);
                if (colon > 0 && (class_of(line[colon - 1]) & k_ws)) fail_line("white space before colon", index);
                fail_line("header name is not a token", index);
            } else {
                if (open) frame.add(out[out.size() - 1], out.size() - 1 - base);
                open = false;
                if (colon == std::string_view::npos) continue;
                name = trim_ws(line.substr(0, colon));
                if (!detail::is_token(name)) continue;
                i = colon;
            }
        }
        // Field value: optional white space around it, no control character but tab.
        std::size_t b = i + 1;
        while (b < n && (class_of(line[b]) & k_ws)) ++b;
        const bool ctl = scanned.ctl && holds_ctl(line.substr(b));
        if (ctl) {
            if (has_cr(line)) fail(op, "bare CR in head");
            if constexpr (Strict) fail_line("header value holds a control character", index);
        }
        std::size_t e = n;
        while (e > b && (class_of(line[e - 1]) & k_ws)) --e;
        if (!ctl) {
            out.add(name, line.substr(b, e - b));
        } else {
            std::string value(line.substr(b, n - b));
            for (auto& c : value)
                if (class_of(c) & k_ctl) c = ' ';
            out.add(name, trim_ws(value));
        }
        // The field before is complete now; obs-fold can only change the one just stored.
        if (!Strict && open) frame.add(out[out.size() - 2], out.size() - 2 - base);
        if (Strict) frame.add(out[out.size() - 1], out.size() - 1 - base);
        open = true;
    }
    if (!Strict && open) frame.add(out[out.size() - 1], out.size() - 1 - base);
}

// Heads are short; this spares the field list's growth steps without holding much more than it needs,
// the fields the proxy adds to a forwarded head included.
std::size_t field_estimate(std::string_view head) noexcept { return head.size() / 32 + 8; }

}  // namespace

void parse_request_headers(const std::shared_ptr<br::request>& request, std::string_view head) {
    static constexpr const char* op = "parse_request_headers";
    if (!request) throw protocol_error("parse_request_headers - request is null");
    br::request& r = *request;
    r.raw = std::string(head);
    line_reader lines(head);
    head_line first;
    lines.next(first);
    const std::string_view line = first.text;

    // Words split at every space and every tab, one separator at a time; control characters noted.
    std::size_t cuts[2] = {line.size(), line.size()};
    std::size_t found = 0;
    bool ctl = false;
    if (!first.tab && !first.ctl) {
        // No tab and no control character: the separators are the spaces.
        for (std::size_t from = 0; found < 2; ++found) {
            const auto sp = line.find(' ', from);
            if (sp == std::string_view::npos) break;
            cuts[found] = sp;
            from = sp + 1;
        }
    } else {
        for (std::size_t i = 0; i < line.size(); ++i) {
            const std::uint8_t k = class_of(line[i]);
            if ((k & k_ws) && found < 2) cuts[found++] = i;
            ctl |= (k & k_ctl) != 0;
        }
    }
    const std::string_view method = line.substr(0, cuts[0]);
    const std::string_view url = found > 0 ? line.substr(cuts[0] + 1, cuts[1] - cuts[0] - 1) : std::string_view();
    std::string_view version;
    if (found > 1) {
        version = line.substr(cuts[1] + 1);
        std::size_t k = 0;
        while (k < version.size() && !(class_of(version[k]) & k_ws)) ++k;
        version = version.substr(0, k);
    }
    r.method = std::string(method);
    r.url = std::string(url);
    r.version = std::string(version);
    if (ctl && has_cr(line)) fail(op, "bare CR in head");
    if (method.empty()) fail(op, "HTTP method is empty");
    if (url.empty()) fail(op, "HTTP URL is empty");
    if (version.empty()) fail(op, "HTTP version is empty");
    if (ctl) fail(op, "request line holds a control character");
    for (char c : method)
        if (!(class_of(c) & k_tchar)) fail(op, "HTTP method is not a token");
    if (!valid_version(version)) fail(op, "HTTP version is not valid");
    // The proxy speaks HTTP/1.1 and understands HTTP/1.0 browsers; any other version frames and
    // means things it cannot vouch for.
    if (version != "HTTP/1.1" && version != "HTTP/1.0") fail(op, "HTTP version is not supported");

    headers& fields = r.headers;
    const std::size_t base = fields.size();
    fields.reserve(base + field_estimate(head));
    framing frame;
    read_fields<true>(lines, fields, frame, op);

    if (frame.hosts > 1) fail(op, "more than one Host header");
    if (frame.hosts == 1) {
        const std::string& value = fields[base + frame.first_host].value;
        if (value.empty()) fail(op, "Host header is empty");
        std::string_view h, p;
        if (!split_authority(value, h, p) || h.empty()) fail(op, "Host header is not a valid authority");
    }
    if (frame.length_error) fail(op, frame.length_error);
    if (frame.codings > 0) {
        if (frame.lengths > 0) fail(op, "Content-Length and Transfer-Encoding together");
        if (frame.empty_coding) fail(op, "Transfer-Encoding is empty");
        if (r.version == "HTTP/1.0") fail(op, "Transfer-Encoding in an HTTP/1.0 request");
        if (frame.codings > 1) join_codings(fields, base);
    }
    if (frame.length_list) collapse_lengths(fields, base, frame.length);
}

void parse_response_headers(const std::shared_ptr<br::response>& response, std::string_view head) {
    static constexpr const char* op = "parse_response_headers";
    if (!response) throw protocol_error("parse_response_headers - response is null");
    br::response& r = *response;
    r.raw = std::string(head);
    line_reader lines(head);
    head_line first;
    lines.next(first);
    if (first.ctl) {
        if (has_cr(first.text)) fail(op, "bare CR in head");
        fail(op, "status line holds a control character");
    }
    const std::string_view line = detail::trim(first.text);

    const auto sp = line.find(' ');
    if (sp == std::string_view::npos) fail(op, "cannot parse (part1) first line of HTTP response");
    r.version.assign(line.substr(0, sp));
    const std::string_view rest = detail::trim(line.substr(sp + 1));
    std::string_view code_text = rest;
    const auto sp2 = rest.find(' ');
    if (sp2 != std::string_view::npos) {
        code_text = rest.substr(0, sp2);
        r.code_str.assign(rest.substr(sp2 + 1));
    } else {
        r.code_str = "NotSpecified";
    }
    if (!valid_version(r.version)) fail(op, "HTTP version is not valid");
    const bool three_digits = code_text.size() == 3 && code_text[0] >= '1' && code_text[0] <= '9' &&
                              code_text[1] >= '0' && code_text[1] <= '9' && code_text[2] >= '0' &&
                              code_text[2] <= '9';
    if (!three_digits) {
        // A text that is no number at all fails with the conversion error, as callers expect.
        (void)boost::lexical_cast<std::int32_t>(std::string(code_text));
        fail(op, "status code is not three digits");
    }
    r.code = (code_text[0] - '0') * 100 + (code_text[1] - '0') * 10 + (code_text[2] - '0');

    headers& fields = r.headers;
    const std::size_t base = fields.size();
    fields.reserve(base + field_estimate(head));
    framing frame;
    read_fields<false>(lines, fields, frame, op);

    // Transfer-Encoding frames the body when both are present; the Content-Length goes.
    if (frame.codings > 0) {
        if (frame.empty_coding) fail(op, "Transfer-Encoding is empty");
        if (frame.lengths > 0) remove_lengths(fields, base);
        if (frame.codings > 1) join_codings(fields, base);
        return;
    }
    if (frame.length_error) fail(op, frame.length_error);
    if (frame.length_list) collapse_lengths(fields, base, frame.length);
}

std::size_t end_of_head(std::string_view text) noexcept {
    const std::size_t n = text.size();
    std::size_t from = 0;
    // Empty lines before the start line belong to the head; they are not its end.
    while (from < n) {
        if (text[from] == '\n') ++from;
        else if (text[from] == '\r' && from + 1 < n && text[from + 1] == '\n') from += 2;
        else break;
    }
    while (from < n) {
        const auto* lf = static_cast<const char*>(std::memchr(text.data() + from, '\n', n - from));
        if (!lf) return std::string_view::npos;
        const std::size_t p = static_cast<std::size_t>(lf - text.data()) + 1;
        if (p < n && text[p] == '\n') return p + 1;
        if (p + 1 < n && text[p] == '\r' && text[p + 1] == '\n') return p + 2;
        from = p;
    }
    return std::string_view::npos;
}

namespace {

// RFC 9112 2.2: empty lines before the start line are ignored (servers send one after a 1xx answer).
std::string_view skip_leading_empty_lines(std::string_view text) {
    while (!text.empty()) {
        if (text.size() >= 2 && text[0] == '\r' && text[1] == '\n') text.remove_prefix(2);
        else if (text.front() == '\n') text.remove_prefix(1);
        else break;
    }
    return text;
}

}  // namespace

void factory::construct_request(std::string_view text, const std::shared_ptr<br::request>& request) {
    if (!request) throw std::runtime_error("factory::construct_request - request is null");
    text = skip_leading_empty_lines(text);
    const auto end = end_of_head(text);
    if (end == std::string_view::npos)
        throw std::runtime_error("factory::construct_request - no end of header in request");
    parse_request_headers(request, text.substr(0, end));
    request->extra = std::make_shared<std::string>(text.substr(end));
    request->body = std::make_shared<std::string>();
}

void factory::construct_request(std::int32_t style, std::string_view text,
                                const std::shared_ptr<br::request>& request) {
    construct_request(text, request);
    request->style = style;
}

void factory::construct_request(std::string_view text, std::int32_t style,
                                const std::shared_ptr<br::request>& request) {
    construct_request(style, text, request);
}

void factory::construct_response(std::string_view text, const std::shared_ptr<br::response>& response) {
    if (!response) throw std::runtime_error("factory::construct_response - response is null");
    text = skip_leading_empty_lines(text);
    const auto end = end_of_head(text);
    if (end == std::string_view::npos)
        throw std::runtime_error("factory::construct_response - no end of header in response");
    parse_response_headers(response, text.substr(0, end));
    response->extra = std::make_shared<std::string>(text.substr(end));
    response->body = std::make_shared<std::string>(text.substr(end));
}

void factory::construct_request_head(std::string_view head, std::int32_t style,
                                     const std::shared_ptr<br::request>& request) {
    if (!request) throw std::runtime_error("factory::construct_request - request is null");
    parse_request_headers(request, skip_leading_empty_lines(head));
    request->extra = std::make_shared<std::string>();
    request->body = std::make_shared<std::string>();
    request->style = style;
}

void factory::construct_response_head(std::string_view head, const std::shared_ptr<br::response>& response) {
    if (!response) throw std::runtime_error("factory::construct_response - response is null");
    parse_response_headers(response, skip_leading_empty_lines(head));
    response->extra = std::make_shared<std::string>();
    response->body = std::make_shared<std::string>();
}

}  // namespace http
