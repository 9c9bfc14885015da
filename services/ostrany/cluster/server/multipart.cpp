#include "services/ostrany/cluster/server/multipart.hpp"

#include "services/utility/text.hpp"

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

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// "type; key=value; key="quoted value"" into the lower-case type and the parameters in order.
struct media {
    std::string type;
    std::vector<std::pair<std::string, std::string>> params;
};

media parse_media(std::string_view v) {
    media m;
    const auto semi = v.find(';');
    m.type = lower(trim(v.substr(0, semi)));
    std::size_t i = semi == std::string_view::npos ? v.size() : semi + 1;
    while (i < v.size()) {
        while (i < v.size() && (is_space(v[i]) || v[i] == ';')) ++i;
        const std::size_t key_start = i;
        while (i < v.size() && v[i] != '=' && v[i] != ';') ++i;
        std::string key = lower(trim(v.substr(key_start, i - key_start)));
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
            const auto at = pending_.find(delimiter_);
            if (at == std::string::npos) {
                // Keep the tail that may be the start of a delimiter.
                if (pending_.size() >= delimiter_.size()) {
                    const std::size_t safe = pending_.size() - (delimiter_.size() - 1);
                    if (state_ == state::data && on_data)
                        if (auto e = on_data(std::string_view(pending_).substr(0, safe))) return e;
                    pending_.erase(0, safe);
                }
                return {};
            }
            if (state_ == state::data) {
                if (at > 0 && on_data)
                    if (auto e = on_data(std::string_view(pending_).substr(0, at))) return e;
                in_part_ = false;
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
            std::size_t i = 0;
            while (i < pending_.size() && is_space(pending_[i])) ++i;
            if (i > 256) return fail("too much padding after a boundary");
            if (i + 2 > pending_.size()) return {};
            if (pending_.compare(i, 2, "\r\n") != 0) return fail("malformed boundary line");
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
                if (utility::ascii_iequals(trim(line.substr(0, colon)), "Content-Disposition")) {
                    const auto d = parse_disposition(line.substr(colon + 1));
                    p.name = d.name;
                    p.filename = d.filename;
                    p.has_filename = d.has_filename;
                }
            }
            pending_.erase(0, skip);
            in_part_ = true;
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
