#include <arpa/inet.h>

#include <boost/url/parse.hpp>

#include <cstdint>
#include <cstring>
#include <string_view>

#include "include.core/utility/text/text.hpp"
#include "services/traffic/input/record.hpp"
#include "services/utility/suffixes.hpp"

namespace input {

namespace {

bool is_ip(const std::string& host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) {
        s.replace(p, from.size(), to);
    }
}

}  // namespace

std::string parse_domain(const std::string& method, const std::string& url_text) {
    std::string url = url_text;
    if (url.rfind("error:", 0) == 0) {
        for (auto& c : url) {
            if (c == ':' || c == '-') c = '_';
        }
        return url;
    }
    if (url.rfind("cache_object://", 0) == 0) replace_all(url, "cache_object://", "http://");
    if (method == "CONNECT") url = "https://" + url;
    auto parsed = boost::urls::parse_uri_reference(url);
    if (!parsed) return "error";
    const std::string host_part(parsed->encoded_host_and_port());
    // A bracketed IPv6 host is kept whole, with its port, like an IPv4 one.
    if (!host_part.empty() && host_part[0] == '[') return host_part;
    std::string host = host_part;
    const auto colon = host.find(':');
    if (colon != std::string::npos && colon > 0) host.resize(colon);
    if (is_ip(host)) return host_part.empty() ? "empty" : host_part;
    if (host.empty()) return "empty";
    const std::string folded = utility::text::ascii_lower(host);
    std::string reg;
    return utility::registrable_domain(folded, reg) ? reg : host;
}

namespace {

// Bytes the URL grammar allows after the authority: pchar, "/" and "?" ("%" and "#" are checked apart).
constexpr bool tail_byte(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
        case '*': case '+': case ',': case ';': case '=': case ':': case '@': case '/': case '?':
            return true;
        default:
            return false;
    }
}

struct byte_table {
    bool tail[256] = {};
    constexpr byte_table() {
        for (int c = 0; c < 256; ++c) tail[c] = tail_byte(static_cast<unsigned char>(c));
    }
};
constexpr byte_table bytes;

bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// True when the part after the authority cannot make the URL unparsable, so the domain of the URL
// is the domain of its scheme and authority alone.
bool harmless_tail(std::string_view t) {
    if (!t.empty() && t[0] != '/' && t[0] != '?' && t[0] != '#') return false;
    bool fragment = false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(t[i]);
        if (bytes.tail[c]) continue;
        if (c == '%') {
            if (i + 2 >= t.size() || !hex(t[i + 1]) || !hex(t[i + 2])) return false;
            i += 2;
        } else if (c == '#') {
            if (fragment) return false;
            fragment = true;
        } else {
            return false;
        }
    }
    return true;
}

std::uint64_t hash_of(std::string_view s, bool connect) {
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ (s.size() * 2 + (connect ? 1 : 0));
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        h = (h ^ w) * 0xFF51AFD7ED558CCDull;
        h ^= h >> 32;
    }
    std::uint64_t w = 0;
    std::memcpy(&w, s.data() + i, s.size() - i);
    h = (h ^ w) * 0xC4CEB9FE1A85EC53ull;
    return h ^ (h >> 29);
}

}  // namespace

std::string domain_cache::get(const std::string& method, const std::string& url) {
    std::string out;
    get(method, url, out);
    return out;
}

namespace {

// The scheme and authority a URL's domain is remembered under; false for URLs that are always parsed.
bool head_of(std::string_view u, bool connect, std::string_view& head) {
    if (u.starts_with("error:") || u.starts_with("cache_object://")) return false;
    std::size_t authority = 0;
    if (!connect) {
        const auto sep = u.find("://");
        if (sep == std::string_view::npos || sep == 0) return false;
        authority = sep + 3;
    }
    std::size_t end = authority;
    while (end < u.size() && u[end] != '/' && u[end] != '?' && u[end] != '#') ++end;
    head = u.substr(0, end);
    return harmless_tail(u.substr(end)) && head.size() <= UINT16_MAX;
}

}  // namespace

void domain_cache::prefetch(std::string_view method, std::string_view url) {
    ahead_.connect = method == "CONNECT";
    ahead_.url.assign(url);
    std::string_view head;
    ahead_.usable = head_of(url, ahead_.connect, head);
    if (!ahead_.usable) return;
    ahead_.head_size = head.size();
    ahead_.hash = hash_of(head, ahead_.connect);
    if (!table_.empty()) __builtin_prefetch(&table_[ahead_.hash & (table_.size() - 1)]);
}

void domain_cache::get(std::string_view method, std::string_view u, std::string& out) {
    const bool connect = method == "CONNECT";
    const auto direct = [&] { out = parse_domain(std::string(method), std::string(u)); };
    std::string_view head;
    std::uint64_t hash;
    if (connect == ahead_.connect && u == ahead_.url) {
        // Looked at already by prefetch().
        if (!ahead_.usable) return direct();
        head = u.substr(0, ahead_.head_size);
        hash = ahead_.hash;
    } else {
        if (!head_of(u, connect, head)) return direct();
        hash = hash_of(head, connect);
    }
    if (table_.empty()) table_.resize(1024);
    std::size_t mask = table_.size() - 1;
    std::size_t i = hash & mask;
    for (; table_[i].used; i = (i + 1) & mask) {
        if (table_[i].same(hash, connect, head)) {
            out.assign(table_[i].domain);
            return;
        }
    }
    direct();
    if (count_ >= most) {
        for (auto& k : table_) k.used = false;
        count_ = 0;
        i = hash & mask;
    } else if (2 * (count_ + 1) > table_.size()) {
        // Kept at most half full, so a miss ends soon.
        std::vector<known> bigger(table_.size() * 2);
        mask = bigger.size() - 1;
        for (auto& k : table_) {
            if (!k.used) continue;
            std::size_t j = k.hash & mask;
            while (bigger[j].used) j = (j + 1) & mask;
            bigger[j] = std::move(k);
        }
        table_ = std::move(bigger);
        i = hash & mask;
        while (table_[i].used) i = (i + 1) & mask;
    }
    table_[i].set(hash, connect, head);
    table_[i].domain.assign(out);
    ++count_;
}

bool domain_cache::known::same(std::uint64_t h, bool c, std::string_view text) const {
    if (hash != h || connect != c || size != text.size()) return false;
    return text.size() <= room ? std::memcmp(head, text.data(), text.size()) == 0 : long_head == text;
}

void domain_cache::known::set(std::uint64_t h, bool c, std::string_view text) {
    hash = h;
    used = true;
    connect = c;
    size = static_cast<std::uint16_t>(text.size());
    if (text.size() <= room) {
        std::memcpy(head, text.data(), text.size());
    } else {
        long_head.assign(text);
    }
}

}  // namespace input
