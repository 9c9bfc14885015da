#include "services/gsb/v4/database.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace gsb::v4 {
namespace {

constexpr char magic[8] = {'O', 'S', 'B', 'V', '4', 'D', 'B', '\n'};
constexpr std::uint32_t format_version = 1;

class sha256_stream {
public:
    sha256_stream() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~sha256_stream() { EVP_MD_CTX_free(ctx_); }
    sha256_stream(const sha256_stream&) = delete;
    sha256_stream& operator=(const sha256_stream&) = delete;
    void add(std::string_view s) { EVP_DigestUpdate(ctx_, s.data(), s.size()); }
    digest done() {
        digest d{};
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx_, d.data(), &n);
        return d;
    }

private:
    EVP_MD_CTX* ctx_;
};

std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 255);  // little-endian
}
void put64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 255);
}

class cursor {
public:
    explicit cursor(std::string_view s) : s_(s) {}
    bool u32(std::uint32_t& v) {
        if (s_.size() < 4) return false;
        v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s_[static_cast<std::size_t>(i)]);
        s_.remove_prefix(4);
        return true;
    }
    bool u64(std::uint64_t& v) {
        std::uint32_t lo = 0, hi = 0;
        if (!u32(lo) || !u32(hi)) return false;
        v = (std::uint64_t(hi) << 32) | lo;
        return true;
    }
    bool bytes(std::size_t n, std::string_view& out) {
        if (s_.size() < n) return false;
        out = s_.substr(0, n);
        s_.remove_prefix(n);
        return true;
    }
    bool empty() const { return s_.empty(); }
    std::size_t left() const { return s_.size(); }

private:
    std::string_view s_;
};

}  // namespace

digest sha256(std::string_view bytes) {
    // Look-ups hash several short expressions each: one context per thread, set up once, so no
    // allocation and no provider look-up (with its shared lock) is paid per digest.
    struct context {
        EVP_MD_CTX* c = EVP_MD_CTX_new();
        bool ready = false;
        ~context() { EVP_MD_CTX_free(c); }
    };
    thread_local context t;
    if (!t.ready) {
        EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        EVP_DigestInit_ex2(t.c, md, nullptr);
        EVP_MD_free(md);  // the context keeps its own reference
        t.ready = true;
    } else {
        EVP_DigestInit_ex2(t.c, nullptr, nullptr);
    }
    digest d{};
    unsigned int n = 0;
    EVP_DigestUpdate(t.c, bytes.data(), bytes.size());
    EVP_DigestFinal_ex(t.c, d.data(), &n);
    return d;
}

prefix_set::prefix_set(std::vector<std::uint32_t> four, std::vector<std::string> longer)
    : four_(std::move(four)), longer_(std::move(longer)) {
    // A loaded file is sorted already: the check costs far less than sorting 1 M values again.
    if (!std::is_sorted(four_.begin(), four_.end())) std::sort(four_.begin(), four_.end());
    four_.erase(std::unique(four_.begin(), four_.end()), four_.end());
    if (!std::is_sorted(longer_.begin(), longer_.end())) std::sort(longer_.begin(), longer_.end());
    longer_.erase(std::unique(longer_.begin(), longer_.end()), longer_.end());
    for (const auto& p : longer_) {
        const auto n = static_cast<std::uint8_t>(p.size());
        if (std::find(long_sizes_.begin(), long_sizes_.end(), n) == long_sizes_.end()) long_sizes_.push_back(n);
    }
    build_index();
}

void prefix_set::build_index() {
    index_.assign(65537, 0);
    std::size_t j = 0;
    for (std::uint32_t b = 0; b < 65536; ++b) {
        index_[b] = static_cast<std::uint32_t>(j);
        while (j < four_.size() && (four_[j] >> 16) == b) ++j;
    }
    index_[65536] = static_cast<std::uint32_t>(four_.size());
    filter_.clear();
    if (four_.size() >= 4096) {  // small lists are searched at once
        filter_.assign((1u << 24) / 64, 0);
        for (const auto v : four_) filter_[v >> 14] |= std::uint64_t(1) << ((v >> 8) & 63);
    }
}

std::string_view prefix_set::find(const digest& hash) const {
    const std::uint32_t v = be32(hash.data());
    const bool maybe = !four_.empty() && (filter_.empty() || ((filter_[v >> 14] >> ((v >> 8) & 63)) & 1) != 0);
    if (maybe) {
        const auto* first = four_.data() + index_[v >> 16];
        const auto* last = four_.data() + index_[(v >> 16) + 1];
        const auto* it = std::lower_bound(first, last, v);
        if (it != last && *it == v) return {reinterpret_cast<const char*>(hash.data()), 4};
    }
    for (const auto n : long_sizes_) {
        const std::string_view head(reinterpret_cast<const char*>(hash.data()), n);
        if (std::binary_search(longer_.begin(), longer_.end(), head,
                               [](std::string_view a, std::string_view b) { return a < b; }))
            return head;
    }
    return {};
}

digest prefix_set::checksum() const {
    sha256_stream s;
    for_each([&](std::string_view p) { s.add(p); });
    return s.done();
}

bool apply_update(const prefix_set& current, const list_update& u, prefix_set& out, std::string& why) {
    std::vector<std::uint32_t> four;
    std::vector<std::string> longer;
    if (!u.full) {
        std::vector<std::uint32_t> removals = u.removals;
        std::sort(removals.begin(), removals.end());
        removals.erase(std::unique(removals.begin(), removals.end()), removals.end());
        if (!removals.empty() && removals.back() >= current.size()) {
            why = "removal index " + std::to_string(removals.back()) + " beyond the list's " +
                  std::to_string(current.size()) + " entries";
            return false;
        }
        four.reserve(current.four().size() + u.add_four.size());
        std::size_t k = 0, r = 0;
        current.for_each([&](std::string_view p) {
            if (r < removals.size() && removals[r] == k) {
                ++r;
            } else if (p.size() == 4) {
                four.push_back(be32(reinterpret_cast<const unsigned char*>(p.data())));
            } else {
                longer.emplace_back(p);
            }
            ++k;
        });
    } else if (!u.removals.empty()) {
        why = "a full update with removals";
        return false;
    }
    four.insert(four.end(), u.add_four.begin(), u.add_four.end());
    for (const auto& p : u.add_longer) {
        if (p.size() < 4 || p.size() > 32) {
            why = "a prefix of " + std::to_string(p.size()) + " bytes";
            return false;
        }
        if (p.size() == 4) four.push_back(be32(reinterpret_cast<const unsigned char*>(p.data())));
        else longer.push_back(p);
    }
    prefix_set next(std::move(four), std::move(longer));
    if (!u.checksum.empty()) {
        const digest d = next.checksum();
        if (u.checksum.size() != d.size() || std::memcmp(u.checksum.data(), d.data(), d.size()) != 0) {
            why = "checksum mismatch";
            return false;
        }
    }
    out = std::move(next);
    return true;
}

std::string encode_database(const database& db) {
    std::string out(magic, sizeof magic);
    put32(out, format_version);
    put64(out, static_cast<std::uint64_t>(db.updated));
    put32(out, static_cast<std::uint32_t>(db.lists.size()));
    for (const auto& l : db.lists) {
        put32(out, static_cast<std::uint32_t>(l.list.threat_type));
        put32(out, static_cast<std::uint32_t>(l.list.platform_type));
        put32(out, static_cast<std::uint32_t>(l.list.threat_entry_type));
        put32(out, static_cast<std::uint32_t>(l.state.size()));
        out += l.state;
        put32(out, static_cast<std::uint32_t>(l.prefixes.four().size()));
        for (const auto v : l.prefixes.four()) {
            const unsigned char b[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                                        static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
            out.append(reinterpret_cast<const char*>(b), 4);
        }
        put32(out, static_cast<std::uint32_t>(l.prefixes.longer().size()));
        for (const auto& p : l.prefixes.longer()) {
            out += static_cast<char>(p.size());
            out += p;
        }
        const digest d = l.prefixes.checksum();
        out.append(reinterpret_cast<const char*>(d.data()), d.size());
    }
    const digest whole = sha256(out);
    out.append(reinterpret_cast<const char*>(whole.data()), whole.size());
    return out;
}

bool decode_database(std::string_view bytes, database& out, std::string& why) {
    out = database{};
    if (bytes.size() < sizeof magic + 4 + 8 + 4 + 32 || std::memcmp(bytes.data(), magic, sizeof magic) != 0) {
        why = "not a database file";
        return false;
    }
    const std::string_view body = bytes.substr(0, bytes.size() - 32);
    const digest whole = sha256(body);
    if (std::memcmp(whole.data(), bytes.data() + body.size(), 32) != 0) {
        why = "database file digest mismatch";
        return false;
    }
    cursor c(body.substr(sizeof magic));
    std::uint32_t version = 0, count = 0;
    std::uint64_t updated = 0;
    if (!c.u32(version) || version != format_version) {
        why = "unknown database file version";
        return false;
    }
    const auto bad = [&] {
        why = "database file is malformed";
        return false;
    };
    if (!c.u64(updated) || !c.u32(count) || count > 64) return bad();
    out.updated = static_cast<std::int64_t>(updated);
    for (std::uint32_t i = 0; i < count; ++i) {
        list_data l;
        std::uint32_t t = 0, p = 0, e = 0, n = 0;
        std::string_view s;
        if (!c.u32(t) || !c.u32(p) || !c.u32(e) || !c.u32(n) || !c.bytes(n, s)) return bad();
        l.list = {static_cast<int>(t), static_cast<int>(p), static_cast<int>(e)};
        l.state = std::string(s);
        if (!c.u32(n) || n > c.left() / 4) return bad();
        std::vector<std::uint32_t> four(n);
        for (auto& v : four) {
            if (!c.bytes(4, s)) return bad();
            v = be32(reinterpret_cast<const unsigned char*>(s.data()));
        }
        if (std::adjacent_find(four.begin(), four.end(), std::greater_equal<>()) != four.end()) return bad();
        if (!c.u32(n) || n > c.left() / 5) return bad();
        std::vector<std::string> longer;
        longer.reserve(n);
        for (std::uint32_t k = 0; k < n; ++k) {
            std::string_view len;
            if (!c.bytes(1, len)) return bad();
            const auto size = static_cast<unsigned char>(len[0]);
            if (size < 5 || size > 32 || !c.bytes(size, s)) return bad();
            if (!longer.empty() && !(longer.back() < s)) return bad();
            longer.emplace_back(s);
        }
        l.prefixes = prefix_set(std::move(four), std::move(longer));
        std::string_view sum;
        if (!c.bytes(32, sum)) return bad();
        const digest d = l.prefixes.checksum();
        if (std::memcmp(d.data(), sum.data(), 32) != 0) {
            why = "database file list checksum mismatch";
            return false;
        }
        out.lists.push_back(std::move(l));
    }
    if (!c.empty()) return bad();
    return true;
}

}  // namespace gsb::v4
