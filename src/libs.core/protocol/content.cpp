#include "libs.core/protocol/content.hpp"

#include <vector>

#include "include.core/utility/text/text.hpp"

namespace http {

namespace {

using detail::iequals;
using detail::trim;

// Splits at every `sep`, adjacent separators giving empty parts.
std::vector<std::string_view> split_all(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto pos = s.find(sep, start);
        if (pos == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, pos - start));
        start = pos + 1;
    }
}

bool is_quote(char c) noexcept { return c == '"' || c == '\''; }

using utility::text::icontains;

}  // namespace

void parse_content_type(std::string_view value, std::string& media_type, std::string& charset) {
    // Every answer's type is read (twice): the parts are looked at in place, nothing is split off.
    auto next_part = [&value]() {
        const auto pos = value.find(';');
        const auto part = value.substr(0, pos);
        value = pos == std::string_view::npos ? std::string_view() : value.substr(pos + 1);
        return part;
    };
    const bool had_parameters = value.find(';') != std::string_view::npos;
    media_type.assign(trim(next_part()));
    if (!had_parameters) return;
    for (bool last = false; !last;) {
        last = value.find(';') == std::string_view::npos;
        const auto part = next_part();
        // A parameter is name=value with exactly one "=".
        const auto eq = part.find('=');
        if (eq == std::string_view::npos || part.find('=', eq + 1) != std::string_view::npos) continue;
        if (!iequals(trim(part.substr(0, eq)), "charset")) continue;
        std::string_view cs = trim(part.substr(eq + 1));
        if (!cs.empty() && is_quote(cs.front()) && is_quote(cs.back())) {
            // A lone quote is both the first and the last character: nothing is left.
            cs = cs.size() >= 2 ? cs.substr(1, cs.size() - 2) : std::string_view();
        }
        charset.assign(cs);
        return;
    }
}

std::pair<std::string, std::string> parse_content_type(std::string_view value) {
    std::pair<std::string, std::string> out;
    parse_content_type(value, out.first, out.second);
    return out;
}

std::pair<std::string, std::string> get_content_type(const http::headers& fields) {
    const std::string* value = fields.find("Content-Type");
    std::pair<std::string, std::string> out;
    parse_content_type(value ? std::string_view(*value) : std::string_view(), out.first, out.second);
    // Both are trimmed already; lower-cased in place.
    for (auto* text : {&out.first, &out.second}) utility::text::ascii_lower_in_place(*text);
    return out;
}

media_type::media_type(const http::headers& fields) {
    const std::string* value = fields.find("Content-Type");
    if (!value) return;
    const std::string_view field = *value;
    const std::string_view type = trim(field.substr(0, field.find(';')));
    char* out = room_;
    if (type.size() > sizeof room_) {
        spill_.resize(type.size());
        out = spill_.data();
    }
    for (std::size_t i = 0; i < type.size(); ++i) out[i] = detail::ascii_lower(type[i]);
    text_ = std::string_view(out, type.size());
}

std::pair<std::string, std::string> get_content_type(const std::shared_ptr<br::request>& request) {
    return request ? get_content_type(request->headers) : std::pair<std::string, std::string>{};
}

std::pair<std::string, std::string> get_content_type(const std::shared_ptr<br::response>& response) {
    return response ? get_content_type(response->headers) : std::pair<std::string, std::string>{};
}

std::string get_disposition_file_name(const std::shared_ptr<br::response>& response) {
    if (!response) return {};
    std::string value;
    response->headers.get("Content-Disposition", value);
    // Split at ";", adjacent separators counting as one.
    for (std::string_view part : split_all(value, ';')) {
        if (part.empty() || part.size() <= 8) continue;
        const auto pos = part.find("filename=");
        if (pos == std::string_view::npos) continue;
        std::string_view name = trim(part.substr(pos + 9));
        if (!name.empty() && name.front() == '"') name.remove_prefix(1);
        if (!name.empty() && name.back() == '"') name.remove_suffix(1);
        if (!name.empty()) return std::string(name);
    }
    return {};
}

std::string get_file_name(bool use_url, const std::shared_ptr<br::request>& request,
                          const std::shared_ptr<br::response>& response) {
    if (response) {
        auto name = get_disposition_file_name(response);
        if (!name.empty()) return name;
    }
    if (!use_url || !request) return {};
    std::string type;
    if (response) response->headers.get("Content-Type", type);
    if (type.rfind("application/", 0) == 0) {
        if (icontains(type, "json") || icontains(type, "javascript") || icontains(type, "font")) return {};
    } else if (!detail::istarts_with(request->url, "ftp://")) {
        return {};
    }
    std::string_view url = request->url;
    url = url.substr(0, url.find('?'));
    const auto slash = url.rfind('/');
    if (slash == std::string_view::npos) return {};
    return std::string(url.substr(slash + 1));
}

}  // namespace http
