#include "libs.core/app/engine.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "include.core/utility/ip/ip.hpp"
#include "include.core/utility/text/text.hpp"
#include "libs.core/app/domain_set.hpp"
#include "libs.core/app/loader.hpp"

namespace app {

namespace {

using bytes16 = std::array<unsigned char, 16>;

struct v6_key {
    bytes16 network{};
    std::uint32_t scope = 0;
    std::uint32_t prefix = 0;
    friend bool operator==(const v6_key&, const v6_key&) = default;
};

struct v6_hash {
    std::size_t operator()(const v6_key& k) const noexcept {
        std::uint64_t a, b;
        std::memcpy(&a, k.network.data(), 8);
        std::memcpy(&b, k.network.data() + 8, 8);
        std::uint64_t h = a * 0x9E3779B97F4A7C15ull;
        h ^= (b + 0x7F4A7C159E3779B9ull + (h << 6) + (h >> 2));
        h ^= (static_cast<std::uint64_t>(k.scope) << 8 | k.prefix) * 0xC2B2AE3D27D4EB4Full;
        return static_cast<std::size_t>(h ^ (h >> 29));
    }
};

std::uint32_t mask_v4(std::uint32_t prefix) { return prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix); }

bytes16 mask_v6(bytes16 b, std::uint32_t prefix) {
    for (std::uint32_t i = 0; i < 16; ++i) {
        const std::uint32_t first = i * 8;
        if (prefix >= first + 8) continue;
        b[i] = prefix <= first ? 0 : static_cast<unsigned char>(b[i] & (0xFF << (8 - (prefix - first))));
    }
    return b;
}

std::string text_v4(std::uint32_t host_order) {
    return boost::asio::ip::address_v4(host_order).to_string();
}

std::string text_v6(const bytes16& b, std::uint32_t scope) {
    char buf[INET6_ADDRSTRLEN];
    if (!::inet_ntop(AF_INET6, b.data(), buf, sizeof buf)) return {};
    std::string out(buf);
    if (scope != 0) out += "%" + std::to_string(scope);
    return out;
}

// A prefix length: decimal digits with an optional "+", at most 65535. Anything else, an empty or a
// negative prefix included, is refused.
bool prefix_of(std::string_view text, std::uint32_t& out) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    std::uint32_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
        if (n > 65535) return false;
    }
    out = n;
    return true;
}

class engine1 final : public engine {
public:
    explicit engine1(loader& source) {
        definition d;
        while (source.next(d)) add(d);
        for (std::uint32_t p = 0; p <= 32; ++p)
            if (present_v4_[p]) prefixes_v4_.push_back(p);
        for (std::uint32_t p = 0; p <= 128; ++p)
            if (present_v6_[p]) prefixes_v6_.push_back(p);
    }

    match detect(const query& q) const override {
        match answer;
        try {
            if (!q.host.empty() && find_by_host(q.host, answer)) return answer;
            for (const auto& address : q.addresses)
                if (find_by_address(address, answer)) return answer;
        } catch (const std::exception& e) {
            return match{{}, "exception", e.what()};
        }
        return answer;
    }

private:
    void add(const definition& d) {
        const std::string id = d.list + "/" + d.id;
        // The first definition to claim a name, or a suffix that covers it, keeps it.
        for (const auto& domain : d.detection.domains)
            if (!domains_.find(domain)) domains_.add(domain, id);
        for (const auto& network : d.detection.networks) add_network(d.list, network, id);
    }

    void add_network(const std::string& list, const std::string& network, const std::string& id) {
        const auto slash = network.find('/');
        const auto address = utility::text::trim(std::string_view(network).substr(0, slash));
        const auto prefix_text =
            slash == std::string::npos ? std::string() : utility::text::trim(std::string_view(network).substr(slash + 1));
        utility::ip::address_v4 a4;
        utility::ip::address_v6 a6;
        const bool is_v4 = utility::ip::convert_v4(address, a4);
        if (!is_v4 && !utility::ip::convert_v6(address, a6)) return;
        std::uint32_t prefix = 0;
        if (!prefix_of(prefix_text, prefix))
            throw std::runtime_error("app::engine - invalid network '" + network + "' in list " + list);
        // Stored masked: the network an address is compared with at detection.
        if (is_v4) {
            if (prefix > 32) return;
            networks_v4_.try_emplace(key_v4(a4.to_uint() & mask_v4(prefix), prefix), id);
            present_v4_[prefix] = true;
        } else {
            if (prefix > 128) return;
            networks_v6_.try_emplace(v6_key{mask_v6(a6.to_bytes(), prefix), static_cast<std::uint32_t>(a6.scope_id()), prefix},
                                     id);
            present_v6_[prefix] = true;
        }
    }

    static std::uint64_t key_v4(std::uint32_t network, std::uint32_t prefix) {
        return static_cast<std::uint64_t>(prefix) << 32 | network;
    }

    bool find_by_host(const std::string& host, match& answer) const {
        std::string_view h = host;
        if (h.size() >= 4 && (h[0] == 'w' || h[0] == 'W') && (h[1] == 'w' || h[1] == 'W') &&
            (h[2] == 'w' || h[2] == 'W') && h[3] == '.')
            h.remove_prefix(4);
        const auto* e = domains_.find(h);
        if (!e) return false;
        answer.app = e->second;
        answer.reason = "domain name " + host + " matched pattern " + e->first;
        return true;
    }

    bool find_by_address(const std::string& text, match& answer) const {
        utility::ip::address_v4 a4;
        utility::ip::address_v6 a6;
        if (utility::ip::convert_v4(text, a4)) {
            const std::uint32_t a = a4.to_uint();
            for (const auto p : prefixes_v4_) {
                const std::uint32_t n = a & mask_v4(p);
                if (const auto it = networks_v4_.find(key_v4(n, p)); it != networks_v4_.end()) {
                    answer.app = it->second;
                    answer.reason = text_v4(a) + " origin ip matched network " + text_v4(n);
                    return true;
                }
            }
            return false;
        }
        if (!utility::ip::convert_v6(text, a6)) return false;
        const auto bytes = a6.to_bytes();
        const auto scope = static_cast<std::uint32_t>(a6.scope_id());
        for (const auto p : prefixes_v6_) {
            const v6_key key{mask_v6(bytes, p), scope, p};
            if (const auto it = networks_v6_.find(key); it != networks_v6_.end()) {
                answer.app = it->second;
                answer.reason = text_v6(bytes, scope) + " origin ip matched network " + text_v6(key.network, scope);
                return true;
            }
        }
        return false;
    }

    domain_set domains_;
    // (prefix length, network) -> the identifier of the first definition that named it.
    std::unordered_map<std::uint64_t, std::string> networks_v4_;
    std::unordered_map<v6_key, std::string, v6_hash> networks_v6_;
    std::array<bool, 33> present_v4_{};
    std::array<bool, 129> present_v6_{};
    std::vector<std::uint32_t> prefixes_v4_;  // the lengths present, ascending
    std::vector<std::uint32_t> prefixes_v6_;
};

}  // namespace

}  // namespace app

namespace apps {

std::shared_ptr<app::engine> factory(const std::shared_ptr<app::loader>& loader) {
    if (!loader) throw std::runtime_error("apps::factory - loader is null");
    return std::make_shared<app::engine1>(*loader);
}

}  // namespace apps
