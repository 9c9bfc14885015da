#include "services/ostrany/cluster/server/multipart.hpp"

#include "include.core/utility/text/text.hpp"

namespace cluster::server {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

bool is_special(char c) {
    switch (c) {
        case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\':
        case '"': case '/': case '[': case ']': case '?': case '=':
            return true;
        default:
            return false;
    }
}

// "type; key=value; key="quoted value"" into the lower-case type and the parameters in order.
struct media {
    std::string type;
    std::vector<std::pair<std::string, std::string>> params;
};

media parse_media(std::string_view v) {
    media m;
    const auto semi = v.find(';');
    m.type = utility::text::to_lower(trim(v.substr(0, semi)));
    std::size_t i = semi == std::string_view::npos ? v.size() : semi + 1;
    while (i < v.size()) {
        while (i < v.size() && (is_space(v[i]) || v[i] == ';')) ++i;
        const std::size_t key_start = i;
        while (i < v.size() && v[i] != '=' && v[i] != ';') ++i;
        std::string key = utility::text::to_lower(trim(v.substr(key_start, i - key_start)));
        if (i >= v.size() || v[i] != '=') {
            continue;  // a parameter without a value is ignored
        }
        ++i;
        while (i < v.size() && is_space(v[i])) ++i;
        std::string value;
        if (i < v.size() && v[i] == '"') {
            for (++i; i < v.size() && v[i] != '"'; ++i) {
                if (v[i] == '\\' && i + 1 < v.size() && is_special(v[i + 1])) ++i;
                value += v[i];
            }
            if (i < v.size()) ++i;  // the closing quote
            while (i < v.size() && v[i] != ';') ++i;
        } else {
            const std::size_t start = i;
            while (i < v.size() && v[i] != ';') ++i;
            value = std::string(trim(v.substr(start, i - start)));
        }
        if (!key.empty()) m.params.emplace_back(std::move(key), std::move(value));
    }
    return m;
}

// What follows a delimiter at `at`: 1 it ends the part ("--", or blanks and a line break), 0 it
// is content after all, -1 more bytes are needed to tell.
int after_delimiter(const std::string& s, std::size_t at) {
    constexpr std::size_t max_padding = 256;
    if (at >= s.size()) return -1;
    if (s[at] == '-') {
        if (at + 1 >= s.size()) return -1;
        return s[at + 1] == '-' ? 1 : 0;
    }
    std::size_t i = at;
    while (i < s.size() && is_space(s[i]) && i - at <= max_padding) ++i;
    if (i - at > max_padding) return 0;
    if (i >= s.size()) return -1;
    if (s[i] != '\r') return 0;
    if (i + 1 >= s.size()) return -1;
    return s[i + 1] == '\n' ? 1 : 0;
}

}  // namespace

utility::error multipart_boundary(std::string_view content_type, std::string& out) {
    const media m = parse_media(content_type);
    if (m.type != "multipart/form-data") return utility::error("request Content-Type isn't multipart/form-data");
    for (const auto& [k, v] : m.params) {
        if (k != "boundary") continue;
        if (v.empty() || v.size() > 200) return utility::error("invalid multipart boundary");
        out = v;
        return {};
    }
    return utility::error("no multipart boundary param in Content-Type");
}

disposition parse_disposition(std::string_view value) {
    const media m = parse_media(value);
    disposition d;
    d.type = m.type;
    for (const auto& [k, v] : m.params) {
        if (k == "name" && d.name.empty()) d.name = v;
        if (k == "filename" && !d.has_filename) {
            d.filename = v;
            d.has_filename = true;
        }
    }
    return d;
}

multipart_parser::multipart_parser(std::string boundary) : delimiter_("\r\n--" + boundary) {
    // The first delimiter may open the body: as if a line break came before it.
    pending_ = "\r\n";
}

utility::error multipart_parser::fail(std::string text) {
    state_ = state::failed;
    pending_.clear();
    return utility::error("multipart: " + text);
}

utility::error multipart_parser::feed(std::string_view bytes) {
    if (state_ == state::failed) return utility::error("multipart: parser already failed");
    if (state_ == state::done) return {};  // the epilogue is ignored
    pending_.append(bytes);
    for (bool progressed = true; progressed && state_ != state::done && state_ != state::failed;) {
        progressed = false;
        if (auto e = step(progressed)) {
            if (state_ != state::failed) state_ = state::failed;
            pending_.clear();
            return e;
        }
    }
    if (state_ == state::done) pending_.clear();
    return {};
}

// Consumes what the current state can from pending_; progressed tells whether it did.
utility::error multipart_parser::step(bool& progressed) {
    switch (state_) {
        case state::preamble:
        case state::data: {
            // A delimiter counts only when "--" or blanks and a line break follow it; anything
            // else after it is content.
            std::size_t from = 0, at = std::string::npos;
            bool undecided = false;
            for (;;) {
                at = pending_.find(delimiter_, from);
                if (at == std::string::npos) break;
                const int kind = after_delimiter(pending_, at + delimiter_.size());
                if (kind > 0) break;
                if (kind < 0) {
                    undecided = true;
                    break;
                }
                from = at + 1;
            }
            if (at == std::string::npos || undecided) {
                // Keep what may still become a delimiter.
                std::size_t safe = at;
                if (at == std::string::npos)
                    safe = pending_.size() >= delimiter_.size() ? pending_.size() - (delimiter_.size() - 1) : 0;
                if (safe > 0) {
                    if (state_ == state::data && on_data)
                        if (auto e = on_data(std::string_view(pending_).substr(0, safe))) return e;
                    pending_.erase(0, safe);
                }
                return {};
            }
            if (state_ == state::data) {
                if (at > 0 && on_data)
                    if (auto e = on_data(std::string_view(pending_).substr(0, at))) return e;
                if (on_part_end)
                    if (auto e = on_part_end()) return e;
            }
            pending_.erase(0, at + delimiter_.size());
            state_ = state::after_delimiter;
            progressed = true;
            return {};
        }
        case state::after_delimiter: {
            if (pending_.size() < 2) return {};
            if (pending_.compare(0, 2, "--") == 0) {
                state_ = state::done;
                progressed = true;
                return {};
            }
            // Checked when the delimiter was found: blanks, then a line break.
            std::size_t i = 0;
            while (i < pending_.size() && is_space(pending_[i])) ++i;
            pending_.erase(0, i + 2);
            state_ = state::head;
            progressed = true;
            return {};
        }
        case state::head: {
            std::size_t end;
            std::size_t skip;
            if (pending_.compare(0, 2, "\r\n") == 0) {
                end = 0;
                skip = 2;
            } else if (const auto at = pending_.find("\r\n\r\n"); at != std::string::npos) {
                end = at + 2;
                skip = at + 4;
            } else {
                if (pending_.size() > max_part_head) return fail("part head too long");
                return {};
            }
            if (end > max_part_head) return fail("part head too long");
            part p;
            std::string_view head(pending_.data(), end);
            while (!head.empty()) {
                const auto eol = head.find("\r\n");
                const std::string_view line = head.substr(0, eol);
                head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 2);
                if (line.empty()) continue;
                const auto colon = line.find(':');
                if (colon == std::string_view::npos || colon == 0) return fail("malformed part header");
                if (utility::text::iequals(trim(line.substr(0, colon)), "Content-Disposition")) {
                    const auto d = parse_disposition(line.substr(colon + 1));
                    p.name = d.name;
                    p.filename = d.filename;
                    p.has_filename = d.has_filename;
                }
            }
            pending_.erase(0, skip);
            state_ = state::data;
            progressed = true;
            if (on_part)
                if (auto e = on_part(p)) return e;
            return {};
        }
        case state::done:
        case state::failed:
            return {};
    }
    return {};
}

utility::error multipart_parser::finish() {
    if (state_ == state::done) return {};
    if (state_ == state::failed) return utility::error("multipart: parser already failed");
    state_ = state::failed;
    pending_.clear();
    return utility::error("multipart: unexpected end of the body");
}

}  // namespace cluster::server
