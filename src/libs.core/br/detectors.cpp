#include "libs.core/br/detectors.hpp"

#include <spdlog/spdlog.h>

#include "libs.core/protocol/idna.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>

#include <re2/re2.h>
#include <re2/set.h>

#include "include.core/utility/text/text.hpp"
#include "libs.core/br/gray/engine.hpp"
#include "libs.core/br/match/matcher_apps.hpp"

namespace br {

const utility::ip::parser& ip_patterns() {
    static const utility::ip::parser parser;
    return parser;
}

bool parse_ipv6(std::string_view text, utility::ip::address_v6& out) {
    return !text.empty() && utility::ip::convert_v6(text, out);
}

namespace {

using utility::ip::address_v4;
using utility::ip::address_v6;

using lower_buffer = utility::text::lowered;

struct text_hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using text_map = std::unordered_map<std::string, exclude_flags, text_hash, std::equal_to<>>;

exclude_flags find_flags(const text_map& m, std::string_view key) {
    if (m.empty()) return 0;
    const auto it = m.find(key);
    return it == m.end() ? 0 : it->second;
}

// The IPv4 address pattern (four dot-separated runs of digits, the whole text), tested by hand: the
// shared pattern object would make every connection thread meet on its lock for each address.
bool dotted_quad(std::string_view s) {
    int dots = 0;
    bool digit = false;
    for (const char c : s) {
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if (c == '.' && digit && dots < 3) {
            ++dots;
            digit = false;
        } else {
            return false;
        }
    }
    return dots == 3 && digit;
}

// RE2 guards each compiled set's matching state with a lock that every search takes: each thread is
// given one of several copies, so connection threads rarely meet there.
std::size_t url_set_copies() { return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 16); }

std::size_t thread_slot() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t slot = next++;
    return slot;
}

// Exact names, and ".name" suffixes that cover every host below the name.
class domain_matcher {
public:
    void add(std::string_view entry, exclude_flags flags) {
        if (entry.empty()) return;
        // Browsers send a name with non-ASCII letters as its A-labels.
        std::string text;
        if (!http::host_entry_to_ascii(entry, text)) {
            spdlog::warn("exclusion entry '{}' in policies.json or exclusions.json is not a valid host name and is "
                         "skipped",
                         entry);
            return;
        }
        if (text.size() > 1 && text[0] == '.') {
            // ".example.com" covers example.com too; ".com" alone covers only the hosts under it.
            if (text.find('.', 1) != std::string::npos) exact_.emplace(text.substr(1), flags);
            suffixes_.emplace(std::move(text), flags);
            return;
        }
        exact_.emplace(std::move(text), flags);
    }

    exclude_flags find(std::string_view host) const {
        if (host.empty() || (exact_.empty() && suffixes_.empty())) return 0;
        const lower_buffer l(host);
        const auto h = l.text();
        if (const auto f = find_flags(exact_, h)) return f;
        if (suffixes_.empty()) return 0;
        // From the last label leftwards: the shortest configured suffix wins.
        for (auto dot = h.rfind('.'); dot != std::string_view::npos; dot = dot == 0 ? std::string_view::npos
                                                                                      : h.rfind('.', dot - 1)) {
            const auto it = suffixes_.find(h.substr(dot));
            if (it != suffixes_.end()) return it->second;
        }
        return 0;
    }

private:
    text_map exact_;
    text_map suffixes_;
};

template <typename Address>
struct range_entry {
    Address from, to;
    exclude_flags flags;
};

// The top `prefix` bits of an IPv6 address equal those of the network.
bool same_prefix(const address_v6::bytes_type& a, const address_v6::bytes_type& network, std::uint32_t prefix) {
    const std::size_t whole = prefix / 8;
    if (std::memcmp(a.data(), network.data(), whole) != 0) return false;
    const auto rest = prefix % 8;
    if (rest == 0) return true;
    const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (a[whole] & mask) == (network[whole] & mask);
}

class detector1 final : public wl::detector {
public:
    explicit detector1(const wl::config& c) {
        for (const auto& [name, flags] : c.domains) hosts_.add(name, flags);
        for (const auto& [name, flags] : c.referers) referers_.add(name, flags);
        for (const auto& [type, flags] : c.content_types) media_types_.emplace(utility::text::to_lower(type), flags);
        for (const auto& [a, flags] : c.ips_v4) ips_v4_.emplace(a.to_uint(), flags);
        for (const auto& [r, flags] : c.ranges_v4) {
            check_range(r.from <= r.to);
            ranges_v4_.push_back({r.from.to_uint(), r.to.to_uint(), flags});
        }
        {
            // Keyed by the masked network: a later duplicate replaces the earlier flags.
            std::map<std::pair<std::uint32_t, std::uint32_t>, exclude_flags> subnets;
            for (const auto& [s, flags] : c.subnets_v4) {
                const std::uint32_t mask = s.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - std::min<std::uint32_t>(s.prefix, 32));
                subnets[{s.address.to_uint() & mask, mask}] = flags;
            }
            for (const auto& [key, flags] : subnets) subnets_v4_.push_back({key.first, key.second, flags});
        }
        for (const auto& [a, flags] : c.ips_v6) ips_v6_.emplace(a, flags);
        for (const auto& [r, flags] : c.ranges_v6) {
            check_range(!(r.to < r.from));
            ranges_v6_.push_back({r.from, r.to, flags});
        }
        for (const auto& [s, flags] : c.subnets_v6)
            subnets_v6_.push_back({s.address.to_bytes(), std::min<std::uint32_t>(s.prefix, 128), flags});
        if (!c.request_uris.empty()) {
            RE2::Options o;
            o.set_log_errors(false);
            o.set_case_sensitive(false);
            for (const auto& [pattern, flags] : c.request_uris) url_flags_.push_back(flags);
            for (std::size_t copy = 0, n = url_set_copies(); copy < n; ++copy) {
                auto set = std::make_unique<RE2::Set>(o, RE2::ANCHOR_BOTH);
                // Map order is ascending text: the index of a pattern is its rank.
                for (const auto& [pattern, flags] : c.request_uris) {
                    std::string error;
                    if (set->Add(pattern, &error) < 0) throw std::runtime_error(error);
                }
                if (!set->Compile()) throw std::runtime_error("br::wl::detector - the URL patterns need too much memory");
                urls_.push_back(std::move(set));
            }
        }
        for (const auto& [spec, flags] : c.apps) apps_.add(spec, flags);
        for (const auto& [mask, flags] : c.categories)
            if (mask != 0) categories_.push_back({static_cast<std::uint64_t>(mask), flags});
        has_v4_ = !ips_v4_.empty() || !ranges_v4_.empty() || !subnets_v4_.empty();
        has_v6_ = !ips_v6_.empty() || !ranges_v6_.empty() || !subnets_v6_.empty();
    }

    exclude_flags check_request(const wl::request_facts& f) const override {
        exclude_flags m = hosts_.find(f.host);
        if (m == exclude_all) return m;
        if ((m |= app_flags(f.app)) == exclude_all) return m;
        if (f.categories != 0 && (m |= category_flags(f.categories)) == exclude_all) return m;
        if ((m |= address_flags(f.host)) == exclude_all) return m;
        if ((m |= referers_.find(f.referer_host)) == exclude_all) return m;
        return m | url_flags(f.url);
    }

    exclude_flags check_endpoints(const wl::endpoint_facts& f) const override {
        exclude_flags m = f.excludes;
        if (m == exclude_all || !f.addresses) return m;
        for (const auto& a : *f.addresses)
            if ((m |= address_flags(a)) == exclude_all) break;
        return m;
    }

    exclude_flags check_response(const wl::response_facts& f) const override {
        exclude_flags m = f.excludes;
        if (m == exclude_all) return m;
        if ((m |= app_flags(f.app)) == exclude_all) return m;
        if (f.media_type.empty() || media_types_.empty()) return m;
        const lower_buffer l(f.media_type);
        return m | find_flags(media_types_, l.text());
    }

private:
    static void check_range(bool valid) {
        if (!valid) throw std::runtime_error("matcher_range::append - cannot append invalid range, from must be <= to");
    }

    exclude_flags app_flags(std::string_view app) const {
        match::matcher_apps::value_type v = 0;
        return apps_.find(app, v) ? v : 0;
    }

    // A category exclusion covers every request whose mask holds its category.
    exclude_flags category_flags(std::int64_t categories) const {
        exclude_flags m = 0;
        for (const auto& [mask, flags] : categories_)
            if (mask & static_cast<std::uint64_t>(categories)) m |= flags;
        return m;
    }

    // A dotted IPv4 text of at least 7 characters is looked up as IPv4, else a text inet_pton reads as
    // IPv6 as IPv6; anything else is no address.
    exclude_flags address_flags(std::string_view text) const {
        if (has_v4_ && text.size() >= 7 && dotted_quad(text)) {
            address_v4 a;
            if (utility::ip::convert_v4(text, a)) return v4_flags(a.to_uint());
        }
        if (has_v6_ && text.find(':') != std::string_view::npos) {
            address_v6 a;
            if (parse_ipv6(text, a)) return v6_flags(a);
        }
        return 0;
    }

    exclude_flags v4_flags(std::uint32_t a) const {
        exclude_flags m = 0;
        if (const auto it = ips_v4_.find(a); it != ips_v4_.end()) m |= it->second;
        for (const auto& r : ranges_v4_) {
            if (r.from > a) break;  // ascending by start: no later range can hold it
            if (a <= r.to) {
                m |= r.flags;
                break;
            }
        }
        for (const auto& s : subnets_v4_)
            if ((a & s.to) == s.from) {
                m |= s.flags;
                break;
            }
        return m;
    }

    exclude_flags v6_flags(const address_v6& a) const {
        exclude_flags m = 0;
        if (const auto it = ips_v6_.find(a); it != ips_v6_.end()) m |= it->second;
        for (const auto& r : ranges_v6_)
            if (!(a < r.from) && !(r.to < a)) {
                m |= r.flags;
                break;
            }
        const auto bytes = a.to_bytes();
        for (const auto& s : subnets_v6_)
            if (same_prefix(bytes, s.network, s.prefix)) {
                m |= s.flags;
                break;
            }
        return m;
    }

    // The first pattern by ascending text that matches the whole URL, in one pass over all of them.
    exclude_flags url_flags(std::string_view url) const {
        if (urls_.empty()) return 0;
        thread_local std::vector<int> hits;
        if (!urls_[thread_slot() % urls_.size()]->Match(url, &hits) || hits.empty()) return 0;
        return url_flags_[static_cast<std::size_t>(*std::min_element(hits.begin(), hits.end()))];
    }

    struct subnet6 {
        address_v6::bytes_type network;
        std::uint32_t prefix;
        exclude_flags flags;
    };

    domain_matcher hosts_;
    domain_matcher referers_;
    text_map media_types_;
    std::map<std::uint32_t, exclude_flags> ips_v4_;
    std::vector<range_entry<std::uint32_t>> ranges_v4_;   // ascending (from, to)
    std::vector<range_entry<std::uint32_t>> subnets_v4_;  // (network, mask), ascending
    std::map<address_v6, exclude_flags> ips_v6_;
    std::vector<range_entry<address_v6>> ranges_v6_;
    std::vector<subnet6> subnets_v6_;
    std::vector<std::unique_ptr<RE2::Set>> urls_;  // copies of one set
    std::vector<exclude_flags> url_flags_;
    match::matcher_apps apps_;
    std::vector<std::pair<std::uint64_t, exclude_flags>> categories_;
    bool has_v4_ = false;
    bool has_v6_ = false;
};

class bypass_detector1 final : public gl::detector {
public:
    explicit bypass_detector1(const gl::config& c) : allowed_(c.bypass_allowed), validate_(c.validate_token) {}

    exclude_flags check(const std::shared_ptr<gray::engine>& engine, const gl::facts& f) const override {
        if (!engine || !allowed_) return 0;
        const gray::query q{f.host, f.referer_host, f.token, validate_};
        return engine->accepts(f.client, q) ? exclude_filter : 0;
    }

private:
    const bool allowed_;
    const bool validate_;
};

}  // namespace

std::shared_ptr<const wl::detector> wl::detector_factory::construct(const config& config) {
    return std::make_shared<const detector1>(config);
}

std::shared_ptr<const gl::detector> gl::detector_factory::construct(const config& config) {
    return std::make_shared<const bypass_detector1>(config);
}

}  // namespace br
