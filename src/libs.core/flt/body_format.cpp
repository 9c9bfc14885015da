#include "libs.core/flt/body_format.hpp"

#include <algorithm>
#include <array>

#include "include.core/utility/text/text.hpp"
#include "libs.core/flt/filter.hpp"

namespace flt {

namespace {

using utility::text::ascii_lower;

constexpr bool http_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim_space(std::string_view s) {
    while (!s.empty() && http_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && http_space(s.back())) s.remove_suffix(1);
    return s;
}

constexpr bool token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
        return true;
    default:
        return false;
    }
}

bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), token_char); }

// Tab, space to tilde and the bytes past 0x7F: what a quoted parameter value may hold.
bool quoted_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == 0x09 || (u >= 0x20 && u <= 0x7E) || u >= 0x80;
}

bool known_coding(std::string_view c) { return c == "gzip" || c == "deflate" || c == "br" || c == "zstd"; }

// The value's quoted string starting at `i` (on the quote) is collected; `i` ends past it.
std::string collect_quoted(std::string_view s, std::size_t& i) {
    std::string value;
    ++i;
    while (i < s.size()) {
        const char c = s[i++];
        if (c == '"') return value;
        if (c == '\\') {
            if (i >= s.size()) {
                value += '\\';
                return value;
            }
            value += s[i++];
            continue;
        }
        value += c;
    }
    return value;
}

struct mime {
    std::string essence;
    std::string charset;
    bool has_charset = false;
    std::string boundary;  // the first boundary parameter, for multipart types
    bool has_boundary = false;
};

// The MIME type parser of the MIME Sniffing standard, keeping only the essence and the charset.
bool parse_mime(std::string_view input, mime& out) {
    input = trim_space(input);
    const auto slash = input.find('/');
    if (slash == std::string_view::npos) return false;
    const auto type = input.substr(0, slash);
    if (!is_token(type)) return false;
    std::size_t i = slash + 1;
    const auto semicolon = input.find(';', i);
    const auto subtype = trim_space(input.substr(i, semicolon == std::string_view::npos ? std::string_view::npos
                                                                                        : semicolon - i));
    if (!is_token(subtype)) return false;
    out.essence.resize(type.size() + 1 + subtype.size());
    auto* e = out.essence.data();
    for (const char c : type) *e++ = ascii_lower(c);
    *e++ = '/';
    for (const char c : subtype) *e++ = ascii_lower(c);
    out.has_charset = false;
    out.charset.clear();
    out.has_boundary = false;
    out.boundary.clear();
    i = semicolon;
    while (i != std::string_view::npos && i < input.size()) {
        ++i;  // past ';'
        while (i < input.size() && http_space(input[i])) ++i;
        std::size_t end = i;
        while (end < input.size() && input[end] != ';' && input[end] != '=') ++end;
        std::string name;
        for (std::size_t k = i; k < end; ++k) name += ascii_lower(input[k]);
        i = end;
        if (i < input.size() && input[i] == ';') continue;
        if (i >= input.size()) break;
        ++i;  // past '='
        std::string value;
        if (i < input.size() && input[i] == '"') {
            value = collect_quoted(input, i);
            while (i < input.size() && input[i] != ';') ++i;
        } else {
            std::size_t stop = input.find(';', i);
            if (stop == std::string_view::npos) stop = input.size();
            value = std::string(trim_space(input.substr(i, stop - i)));
            i = stop;
            if (value.empty()) continue;
        }
        if (name == "boundary" && !out.has_boundary && !value.empty()) {
            out.boundary = value;
            out.has_boundary = true;
            continue;
        }
        if (name != "charset" || !is_token(name) || out.has_charset) continue;
        if (!std::all_of(value.begin(), value.end(), quoted_char)) continue;
        out.charset = std::move(value);
        out.has_charset = true;
    }
    return true;
}

// The values of a field, all its lines joined, split at commas outside quoted strings; each value is
// the field's own text between two such commas, trimmed, so none is copied.
template <typename Visit>
void for_each_value(const http::headers& headers, std::string_view name, Visit&& visit) {
    for (const auto& field : headers) {
        if (!utility::text::iequals(field.name, name)) continue;
        const std::string_view s = field.value;
        std::size_t from = 0;
        for (std::size_t i = 0; i < s.size();) {
            if (s[i] == '"') {
                collect_quoted(s, i);
                continue;
            }
            if (s[i] == ',') {
                visit(trim_space(s.substr(from, i - from)));
                from = ++i;
                continue;
            }
            ++i;
        }
        visit(trim_space(s.substr(from)));
    }
}

constexpr bool tag_terminator(char c) { return c == ' ' || c == '>'; }
constexpr bool binary_byte(unsigned char b) {
    return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

}  // namespace

content_codings read_content_codings(const http::headers& headers) {
    content_codings out;
    for (const auto& field : headers) {
        if (!utility::text::iequals(field.name, "Content-Encoding")) continue;
        std::string_view rest = field.value;
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            auto item = trim_space(rest.substr(0, comma));
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            if (item.empty()) continue;
            std::string coding;
            coding.reserve(item.size());
            for (const char c : item) coding += ascii_lower(c);
            if (coding == "identity") continue;
            if (coding == "x-gzip") coding = "gzip";
            out.applied.push_back(std::move(coding));
        }
    }
    // Undone from the last: the first one that cannot be undone stops the body's reading.
    const std::size_t n = out.applied.size();
    for (std::size_t k = 0; k < n; ++k) {
        const auto& coding = out.applied[n - 1 - k];
        if (k >= max_content_codings || !known_coding(coding)) {
            out.unscannable = coding;
            break;
        }
    }
    return out;
}

void narrow_accepted_codings(http::headers& headers) {
    headers.remove("Available-Dictionary");
    if (!headers.find("Accept-Encoding")) return;
    std::string kept;
    for (const auto& field : headers) {
        if (!utility::text::iequals(field.name, "Accept-Encoding")) continue;
        std::string_view rest = field.value;
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            const auto item = trim_space(rest.substr(0, comma));
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            std::string coding;
            for (const char c : trim_space(item.substr(0, item.find(';')))) coding += ascii_lower(c);
            if (!known_coding(coding) && coding != "x-gzip" && coding != "identity") continue;
            if (!kept.empty()) kept += ", ";
            kept += item;
        }
    }
    headers.remove("Accept-Encoding");
    headers.set("Accept-Encoding", kept.empty() ? std::string("identity") : kept);
}

bool extract_media_type(const http::headers& headers, std::string& essence, std::string& charset) {
    bool found = false;
    mime parsed;
    std::string previous;
    bool has_charset = false;
    for_each_value(headers, "Content-Type", [&](std::string_view value) {
        if (!parse_mime(value, parsed) || parsed.essence == "*/*") return;
        if (parsed.essence != previous) {
            has_charset = parsed.has_charset;
            charset = parsed.charset;
        } else if (parsed.has_charset) {
            has_charset = true;
            charset = parsed.charset;
        }
        // The next parse writes its essence anew: this one's text moves instead of being copied.
        previous.swap(parsed.essence);
        found = true;
    });
    if (!found) return false;
    essence = std::move(previous);
    if (!has_charset) charset.clear();
    // Charset labels match without regard to case; the filters compare them lower-cased.
    for (char& c : charset) c = ascii_lower(c);
    return true;
}

std::string sniff_media_type(std::string_view body) {
    body = body.substr(0, std::min(body.size(), sniff_length));
    // Leading white space is skipped for the markup patterns.
    std::size_t s = 0;
    while (s < body.size() && (body[s] == '\t' || body[s] == '\n' || body[s] == '\f' || body[s] == '\r' || body[s] == ' '))
        ++s;
    const std::string_view text = body.substr(s);
    static constexpr std::array<std::string_view, 17> html_tags = {
        "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
        "<A",             "<STYLE", "<TITLE", "<B",    "<BODY",   "<BR", "<P",  "<!--"};
    for (const auto tag : html_tags)
        if (utility::text::istarts_with(text, tag) && text.size() > tag.size() && tag_terminator(text[tag.size()]))
            return "text/html";
    if (text.starts_with("<?xml")) return "text/xml";
    if (body.starts_with("%PDF-")) return "application/pdf";
    if (body.starts_with("%!PS-Adobe-")) return "application/postscript";
    if (body.starts_with("\xFE\xFF") || body.starts_with("\xFF\xFE") || body.starts_with("\xEF\xBB\xBF"))
        return "text/plain";
    for (const char c : body)
        if (binary_byte(static_cast<unsigned char>(c))) return "application/octet-stream";
    return "text/plain";
}

body_format read_body_format(const std::shared_ptr<br::response>& response) {
    body_format out;
    if (!response) return out;
    out.codings = read_content_codings(response->headers);
    // Types that say nothing are sniffed as if there were none.
    if (extract_media_type(response->headers, out.media_type, out.charset) && out.media_type != "unknown/unknown" &&
        out.media_type != "application/unknown")
        return out;
    out.media_type.clear();
    out.charset.clear();
    if (!response->body || response->body->empty()) {
        out.awaiting_sniff = true;
        return out;
    }
    // The browser sniffs what it decoded; only the start is needed.
    const auto start = htm::decode_body(sniff_length, response->body, out.codings, htm::decode_mode::partial);
    out.media_type = start.bytes ? sniff_media_type(*start.bytes) : "application/octet-stream";
    return out;
}

bool partial_answer(const br::response& response) {
    return response.code == 206 || response.headers.find("Content-Range") != nullptr;
}

bool read_content_range(std::string_view value, byte_range& out) {
    std::string_view s = trim_space(value);
    if (!utility::text::istarts_with(s, "BYTES ")) return false;
    s = trim_space(s.substr(6));
    auto number = [&s](std::uint64_t& n) {
        std::size_t i = 0;
        n = 0;
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
            if (n > (UINT64_MAX - 9) / 10) return false;
            n = n * 10 + static_cast<std::uint64_t>(s[i] - '0');
        }
        s.remove_prefix(i);
        return i > 0;
    };
    byte_range r;
    if (!number(r.first) || s.empty() || s.front() != '-') return false;
    s.remove_prefix(1);
    if (!number(r.last) || s.empty() || s.front() != '/' || r.last < r.first) return false;
    s.remove_prefix(1);
    if (s == "*") {
        r.length_known = false;
    } else {
        if (!number(r.length) || !s.empty() || r.last >= r.length) return false;
        r.length_known = true;
    }
    out = r;
    return true;
}

bool whole_from_first_byte(const br::response& response) {
    const auto* range = response.headers.find("Content-Range");
    byte_range r;
    return range && read_content_range(*range, r) && r.whole_file();
}

bool extract_boundary(const http::headers& headers, std::string& boundary) {
    bool found = false;
    mime parsed;
    for_each_value(headers, "Content-Type", [&](std::string_view value) {
        if (!parse_mime(value, parsed) || parsed.essence == "*/*") return;
        found = parsed.has_boundary;
        if (found) boundary = std::move(parsed.boundary);
    });
    return found;
}

verdict unscannable_verdict(std::uint32_t filter, const content_codings& codings) {
    return block_verdict(filter, "unscannable_content_coding", codings.unscannable);
}

namespace htm {

decoded_body decode_body(std::uint64_t limit, const std::shared_ptr<std::string>& body,
                         const content_codings& codings, decode_mode mode) {
    decoded_body out;
    if (!body || body->empty()) return out;
    if (!codings.scannable()) {
        out.unscannable = codings.unscannable;
        return out;
    }
    if (codings.applied.empty()) {
        out.bytes = body;
        return out;
    }
    const std::uint64_t cap = std::min(limit, max_decoded_body);
    std::shared_ptr<std::string> current = body;
    bool partial = mode == decode_mode::partial;
    for (auto coding = codings.applied.rbegin(); coding != codings.applied.rend(); ++coding) {
        pack::options options;
        options.max_size = cap;
        options.partial = partial;
        pack::unpack_report report;
        auto next = std::make_shared<std::string>(pack::factory::create(*coding, options)->unpack(*current, report));
        // A stage cut at the limit hands the next one only the start of its stream.
        if (report.cut) {
            out.report.cut = true;
            partial = true;
        }
        out.report.input_left = out.report.input_left || report.input_left;
        current = std::move(next);
    }
    out.bytes = std::move(current);
    return out;
}

decoded_body decode_body(std::uint64_t limit, const std::shared_ptr<br::response>& response, decode_mode mode) {
    if (!response) return {};
    return decode_body(limit, response->body, read_content_codings(response->headers), mode);
}

}  // namespace htm
}  // namespace flt
