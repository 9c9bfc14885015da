#include "libs.core/protocol/chunks.hpp"

#include <limits>

#include "include.core/records/http_headers.hpp"

namespace http {

namespace {

bool is_hex(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

constexpr const char* non_hex = "chunk size indicator contains non hex digit";

bool is_bws(char c) noexcept { return c == ' ' || c == '\t'; }

// quoted-string of RFC 9110 starting at s[i] == '"'; returns the index after it, or npos.
std::size_t skip_quoted(std::string_view s, std::size_t i) {
    for (++i; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') return i + 1;
        if (c == '\\') {
            if (++i >= s.size()) return std::string_view::npos;
            c = s[i];
            if (detail::is_ctl_not_tab(c)) return std::string_view::npos;
            continue;
        }
        if (detail::is_ctl_not_tab(c)) return std::string_view::npos;
    }
    return std::string_view::npos;
}

std::size_t skip_token(std::string_view s, std::size_t i) {
    while (i < s.size() && detail::is_tchar(s[i])) ++i;
    return i;
}

// A size line (without its CR LF): 1*HEXDIG, then chunk extensions
// *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] ), and nothing after them.
std::uint64_t parse_size_line(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && is_hex(line[i])) ++i;
    if (i == 0) throw protocol_error(line.empty() ? "chunk size indicator is empty" : non_hex);
    const std::uint64_t size = parse_chunk_size(line.substr(0, i));
    while (i < line.size()) {
        // White space after the size or an extension is allowed only before a ";".
        while (i < line.size() && is_bws(line[i])) ++i;
        if (i == line.size() || line[i] != ';') throw protocol_error(non_hex);
        ++i;
        while (i < line.size() && is_bws(line[i])) ++i;
        std::size_t end = skip_token(line, i);
        if (end == i) throw protocol_error(non_hex);
        i = end;
        std::size_t j = i;
        while (j < line.size() && is_bws(line[j])) ++j;
        if (j < line.size() && line[j] == '=') {
            i = j + 1;
            while (i < line.size() && is_bws(line[i])) ++i;
            if (i < line.size() && line[i] == '"') {
                end = skip_quoted(line, i);
                if (end == std::string_view::npos) throw protocol_error(non_hex);
            } else {
                end = skip_token(line, i);
                if (end == i) throw protocol_error(non_hex);
            }
            i = end;
        }
    }
    return size;
}

// A trailer field line: checked as a header line, then dropped.
void check_trailer_line(std::string_view line) {
    headers scratch;
    scratch.append_line(line);
}

void check_inner_zero(const std::vector<chunk>& list) {
    for (std::size_t i = 0; i + 1 < list.size(); ++i)
        if (list[i].size == 0) throw protocol_error("http::verify_chunks - only the last chunk must be 0");
}

}  // namespace

std::uint64_t parse_chunk_size(std::string_view text) {
    if (text.empty()) throw protocol_error("chunk size indicator is empty");
    std::uint64_t value = 0;
    for (char c : text) {
        if (!is_hex(c)) throw protocol_error(non_hex);
    }
    if (text.size() > 16) throw protocol_error("chunk size indicator has more than 16 hex digits");
    for (char c : text) {
        unsigned d = (c <= '9') ? unsigned(c - '0') : (c <= 'F') ? unsigned(c - 'A' + 10) : unsigned(c - 'a' + 10);
        value = (value << 4) | d;
    }
    return value;
}

namespace {

// Index of the CR of the first CR LF in `s`, or npos when no LF has arrived yet. A LF without a CR
// before it is an error (framing lines end with CR LF).
std::size_t find_line_end(std::string_view s) {
    const auto lf = s.find('\n');
    if (lf == std::string_view::npos) return lf;
    if (lf == 0 || s[lf - 1] != '\r') throw protocol_error("chunks_factory::unchunk - line does not end with CR LF");
    return lf - 1;
}

}  // namespace

std::size_t chunks_factory::unchunk(std::string_view text, std::vector<chunk>& list) {
    if (!list.empty()) throw protocol_error("chunks_factory::unchunk - input array not empty");
    if (text.empty()) return 0;
    std::string_view r = text;
    auto consumed = [&] { return text.size() - r.size(); };
    while (!r.empty()) {
        const auto eol = find_line_end(r);
        if (eol == std::string_view::npos) {
            if (r.size() > max_chunk_size_line + 1)
                throw protocol_error("chunks_factory::unchunk - chunk size line is too long");
            return consumed();
        }
        if (eol > max_chunk_size_line) throw protocol_error("chunks_factory::unchunk - chunk size line is too long");
        const std::uint64_t size = parse_size_line(r.substr(0, eol));
        const std::string_view after = r.substr(eol + 2);
        if (size == 0) {
            // The trailer section: field lines up to an empty line, at most
            // max_chunk_trailer_section bytes with their line ends.
            std::string_view t = after;
            for (;;) {
                const auto e = find_line_end(t);
                if (e == std::string_view::npos) {
                    if (after.size() > max_chunk_trailer_section)
                        throw protocol_error("chunks_factory::unchunk - trailer section is too long");
                    return consumed();
                }
                const std::string_view line = t.substr(0, e);
                t.remove_prefix(e + 2);
                if (after.size() - t.size() > max_chunk_trailer_section)
                    throw protocol_error("chunks_factory::unchunk - trailer section is too long");
                if (line.empty()) break;
                if (line.find('\r') != std::string_view::npos)
                    throw protocol_error("chunks_factory::unchunk - bare CR in trailer section");
                check_trailer_line(line);
            }
            list.push_back(chunk{0, {}});
            r = t;
            return consumed();
        }
        // Overflow-safe completeness test: data and the 2 bytes behind it must have arrived.
        if (size > after.size() || after.size() - size < 2) {
            if (after.size() > size && after[size] != '\r')
                throw protocol_error("chunks_factory::unchunk - chunk data is not followed by CR LF");
            return consumed();
        }
        if (after.substr(size, 2) != "\r\n")
            throw protocol_error("chunks_factory::unchunk - chunk data is not followed by CR LF");
        list.push_back(chunk{size, std::string(after.substr(0, size))});
        r = after.substr(size + 2);
    }
    return consumed();
}

bool verify_chunks(const std::vector<chunk>& list) {
    if (list.empty()) return false;
    check_inner_zero(list);
    return list.back().size == 0;
}

std::string join_chunks(const std::vector<chunk>& list) {
    check_inner_zero(list);
    // Reserve what the data needs: a fixed amount per chunk would let many small chunks reserve far
    // more than the body.
    std::size_t total = 0;
    for (const auto& c : list) {
        if (c.data.size() > std::numeric_limits<std::size_t>::max() - total) throw std::length_error("http::join_chunks - body too large");
        total += c.data.size();
    }
    std::string out;
    out.reserve(total);
    for (const auto& c : list) out.append(c.data);
    return out;
}

std::size_t chunked_decoder::feed(std::string_view in, std::string& out) {
    std::size_t i = 0;
    while (i < in.size() && state_ != state::done) {
        switch (state_) {
        case state::size_line:
        case state::trailer: {
            const char c = in[i++];
            if (state_ == state::trailer && ++trailer_bytes_ > max_chunk_trailer_section)
                throw protocol_error("chunked_decoder - trailer section is too long");
            if (c == '\n') {
                if (line_.empty() || line_.back() != '\r')
                    throw protocol_error("chunked_decoder - line does not end with CR LF");
                line_.pop_back();
                if (line_.find('\r') != std::string::npos)
                    throw protocol_error("chunked_decoder - bare CR in chunk framing");
                if (state_ == state::size_line) {
                    const std::uint64_t size = parse_size_line(line_);
                    line_.clear();
                    if (size == 0) {
                        state_ = state::trailer;
                    } else {
                        remaining_ = size;
                        state_ = state::data;
                    }
                } else if (line_.empty()) {
                    state_ = state::done;
                } else {
                    check_trailer_line(line_);
                    line_.clear();
                }
                break;
            }
            line_.push_back(c);
            if (state_ == state::size_line && line_.size() > max_chunk_size_line + 1)
                throw protocol_error("chunked_decoder - chunk size line is too long");
            break;
        }
        case state::data: {
            const std::size_t avail = in.size() - i;
            const std::size_t n = remaining_ < avail ? static_cast<std::size_t>(remaining_) : avail;
            if (n > std::numeric_limits<std::uint64_t>::max() - total_)
                throw protocol_error("chunked_decoder - body too large");
            out.append(in.substr(i, n));
            i += n;
            remaining_ -= n;
            total_ += n;
            if (remaining_ == 0) state_ = state::data_cr;
            break;
        }
        case state::data_cr:
            if (in[i++] != '\r') throw protocol_error("chunked_decoder - chunk data is not followed by CR LF");
            state_ = state::data_lf;
            break;
        case state::data_lf:
            if (in[i++] != '\n') throw protocol_error("chunked_decoder - chunk data is not followed by CR LF");
            state_ = state::size_line;
            break;
        case state::done:
            break;
        }
    }
    return i;
}

}  // namespace http
