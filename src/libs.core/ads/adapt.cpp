#include "libs.core/ads/adapt.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "include.core/utility/text/text.hpp"
#include "libs.core/protocol/target.hpp"

namespace ads::adapt {

namespace {

namespace fs = std::filesystem;
using utility::text::is_space;

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::int32_t kind_of(std::string_view name) {
    if (ends_with(name, ".css")) return fragment::style;
    if (ends_with(name, ".js")) return fragment::script;
    return 0;
}

// The text after "@match" and its white space, when the trimmed line reads "//", anything, "@match",
// white space and the rest. The last "@match" followed by white space counts, as a greedy "//.*@match\s+"
// would take it.
bool match_argument(std::string_view line, std::string_view& argument) {
    constexpr std::string_view key = "@match";
    if (line.substr(0, 2) != "//") return false;
    for (std::size_t p = line.rfind(key); p != std::string_view::npos && p >= 2; p = line.rfind(key, p - 1)) {
        std::size_t q = p + key.size();
        if (q >= line.size() || !is_space(line[q])) continue;
        while (q < line.size() && is_space(line[q])) ++q;
        argument = line.substr(q);
        return true;
    }
    return false;
}

}  // namespace

std::string read_file(const std::string& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f) throw std::runtime_error("ads::adapt::read_file - file not found at " + path);
    std::string raw;
    char buf[16384];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f.get())) > 0;) raw.append(buf, n);
    if (std::ferror(f.get())) throw std::runtime_error("ads::adapt::read_file - cannot read file at " + path);
    // Text mode: a CR LF pair is one line feed, a lone CR stays.
    std::string text;
    text.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i)
        if (!(raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n')) text.push_back(raw[i]);
    return text;
}

std::string match_host(std::string_view header) {
    std::size_t start = 0;
    while (start <= header.size()) {
        std::size_t end = header.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = header.size();
        const std::string line = utility::text::trim(header.substr(start, end - start));
        start = end + 1;
        std::string_view argument;
        if (!match_argument(line, argument)) continue;
        const std::string url = utility::text::trim(argument);
        if (url.empty()) continue;
        http::uri u;
        if (!http::uri_factory::parse(url, u)) continue;
        if (u.host.empty() || u.host.find('*') != std::string::npos) continue;
        return u.host;
    }
    return {};
}

std::shared_ptr<fragment> parse_fragment(const std::string& name, const std::string& path, std::string_view text) {
    const std::int32_t kind = kind_of(name);
    if (kind == 0) return nullptr;
    std::string_view marker = "// ==/UserScript==";
    std::size_t at = text.find(marker);
    if (at == std::string_view::npos) {
        marker = "// ==/UserCSS==";
        at = text.find(marker);
    }
    if (at == std::string_view::npos) return nullptr;
    const std::size_t body_at = at + marker.size();
    if (body_at == text.size()) return nullptr;
    std::string host = match_host(text.substr(0, body_at));
    if (host.empty()) return nullptr;
    auto f = std::make_shared<fragment>();
    f->kind = kind;
    f->name = name;
    f->path = path;
    f->host = std::move(host);
    f->body = std::string(text.substr(body_at));
    return f;
}

loader::loader(const std::string& folder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;  // follows links; a dangling one is no file
        const std::string name = entry.path().filename().string();
        if (kind_of(name) != 0) files.push_back(entry.path());
    }
    // Byte order of the names decides between two files for one host and kind.
    std::sort(files.begin(), files.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    for (const auto& p : files) {
        const std::string path = p.string();
        if (auto f = parse_fragment(p.filename().string(), path, read_file(path))) fragments_.push_back(std::move(f));
    }
}

void engine1::tables::add(const std::shared_ptr<const fragment>& f) {
    const std::string key = utility::text::ascii_lower(f->host);
    if (key.empty()) return;
    if (key.front() == '.') {
        if (key.size() > 1) suffixes.try_emplace(key, f);
        const std::string rest = key.substr(1);
        if (rest.find('.') != std::string::npos) exact.try_emplace(rest, f);
        return;
    }
    exact.try_emplace(key, f);
}

const fragment* engine1::tables::find(std::string_view host) const {
    if (const auto it = exact.find(host); it != exact.end()) return it->second.get();
    if (suffixes.empty()) return nullptr;
    // From the last "." towards the first: the shortest registered tail wins.
    for (std::size_t end = host.size(); end > 0;) {
        const std::size_t dot = host.rfind('.', end - 1);
        if (dot == std::string_view::npos) break;
        if (const auto it = suffixes.find(host.substr(dot)); it != suffixes.end()) return it->second.get();
        end = dot;
    }
    return nullptr;
}

engine1::engine1(const loader& l) {
    for (const auto& f : l.fragments()) {
        if (f->kind == fragment::style) styles_.add(f);
        else if (f->kind == fragment::script) scripts_.add(f);
    }
}

const fragment* engine1::find(std::int32_t kind, std::string_view host) const {
    const std::string lower = utility::text::ascii_lower(std::string(host));
    if (kind == fragment::style) return styles_.find(lower);
    if (kind == fragment::script) return scripts_.find(lower);
    return nullptr;
}

void engine1::adapt(answer& out, const std::string& host, std::int32_t flags) const {
    // The style block, when there is one, comes before the script block.
    static constexpr struct {
        std::int32_t kind, bit;
        std::string_view open, after_name, close;
    } blocks[] = {
        {fragment::style, want_style, "\r\n<style>\r\n/*\r\ncustom css style adapted by mervoss secure web gateway - ",
         "\r\n*/\r\n", "\r\n</style>"},
        {fragment::script, want_script,
         "\r\n<script>\r\n//\r\n// custom js script adapted by mervoss secure web gateway - ", "\r\n//\r\n",
         "\r\n</script>"},
    };
    out = answer{};
    for (const auto& b : blocks) {
        if (!(flags & b.bit)) continue;
        const fragment* f = find(b.kind, host);
        if (!f) continue;
        if (!out.names.empty()) out.names += ',';
        out.names += f->name;
        out.text.append(b.open).append(f->name).append(b.after_name).append(f->body).append(b.close);
    }
}

}  // namespace ads::adapt

namespace adb::adapt {

std::shared_ptr<ads::adapt::iengine> engine_factory(const std::string& folder) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const auto st = fs::status(folder, ec);
    if (ec && st.type() != fs::file_type::not_found) throw fs::filesystem_error("status", folder, ec);
    if (!fs::is_directory(st))
        throw std::runtime_error("adb::adapt::engine_factory - passed in folder does not exist or not accessible: " +
                                 folder);
    const ads::adapt::loader l(folder);
    return std::make_shared<ads::adapt::engine1>(l);
}

}  // namespace adb::adapt
