#define OPENSSL_SUPPRESS_DEPRECATED
#include "libs.core/br/gray/engine1.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "include.core/utility/text/text.hpp"

namespace gray {

namespace {

// Not noexcept on purpose: the standard tables then keep each key's hash code beside it, instead of
// hashing every key they pass on a bucket's chain again.
struct text_hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// A client's grants sit in one small array: a lookup of a few candidates then reads a few adjacent
// cache lines rather than a bucket and a node per candidate. Each grant keeps its host's hash, so only
// a likely match compares texts.
struct host_grant;
using client_entry = std::pair<const std::string, std::vector<host_grant>>;
// Every grant of a shard by expiry, naming its client, whose node stays put until it is erased.
using expiry_index = std::multimap<std::int64_t, client_entry*>;

struct host_grant {
    std::size_t hash;
    std::int64_t expiry;
    std::string host;
    expiry_index::iterator at;
};

using client_map = std::unordered_map<std::string, std::vector<host_grant>, text_hash, std::equal_to<>>;

bool holds(const std::vector<host_grant>& hosts, std::string_view host) {
    const auto h = text_hash{}(host);
    for (const auto& g : hosts)
        if (g.hash == h && g.host == host) return true;
    return false;
}

// Whole seconds are all it takes; time() reads them without the cost of a precise clock.
std::int64_t system_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The plain SHA-256 routines: an EVP context takes a reference on the shared digest object at each
// init, a cache line that every thread would write.
bool sha256_of(std::string_view text, std::array<unsigned char, 32>& out) {
    SHA256_CTX context;
    return SHA256_Init(&context) == 1 && SHA256_Update(&context, text.data(), text.size()) == 1 &&
           SHA256_Final(out.data(), &context) == 1;
}

// Into a buffer the caller keeps, so a look-up reuses its room.
void lower_ascii(std::string_view in, std::string& out) {
    out.assign(in);
    utility::text::ascii_lower_in_place(out);
}

std::string_view strip_www(std::string_view host, bool on) {
    if (on && host.starts_with("www.")) host.remove_prefix(4);
    return host;
}

// The host itself, then, when asked, its parent domains longest first, down to two labels: a top-level
// domain alone is never a candidate. The parents are the suffixes after each dot but the last.
template <typename F>
bool any_candidate(std::string_view host, bool children, F&& holds) {
    if (host.empty()) return false;
    if (holds(host)) return true;
    if (!children) return false;
    const auto last = host.rfind('.');
    for (auto dot = host.find('.'); dot != std::string_view::npos && dot < last; dot = host.find('.', dot + 1))
        if (holds(host.substr(dot + 1))) return true;
    return false;
}

}  // namespace

struct alignas(64) engine1::shard {
    std::mutex mutex;
    // The expiry of the first grant of by_expiry, beside the mutex: a call with nothing to purge reads
    // no further.
    std::int64_t soonest = std::numeric_limits<std::int64_t>::max();
    client_map clients;
    expiry_index by_expiry;

    void forget_when_empty(client_entry* client) {
        if (client->second.empty()) clients.erase(clients.find(client->first));
    }
    void update_soonest() {
        soonest = by_expiry.empty() ? std::numeric_limits<std::int64_t>::max() : by_expiry.begin()->first;
    }

    // Erases the client's i-th grant, and the client once it holds none.
    void erase(client_entry* client, std::size_t i) {
        auto& hosts = client->second;
        by_expiry.erase(hosts[i].at);
        if (i + 1 != hosts.size()) hosts[i] = std::move(hosts.back());
        hosts.pop_back();
        update_soonest();
        forget_when_empty(client);
    }

    void erase(expiry_index::iterator it) {
        auto* client = it->second;
        const auto& hosts = client->second;
        for (std::size_t i = 0; i < hosts.size(); ++i)
            if (hosts[i].at == it) return erase(client, i);
    }

    // Erases every grant whose expiry is not later than now; returns how many. Each client met is
    // purged whole in one pass.
    std::size_t purge(std::int64_t now) {
        if (soonest > now) return 0;
        std::size_t n = 0;
        while (!by_expiry.empty() && by_expiry.begin()->first <= now) {
            auto* client = by_expiry.begin()->second;
            auto& hosts = client->second;
            std::size_t kept = 0;
            for (std::size_t i = 0; i < hosts.size(); ++i) {
                if (hosts[i].expiry <= now) {
                    by_expiry.erase(hosts[i].at);
                    ++n;
                } else {
                    if (kept != i) hosts[kept] = std::move(hosts[i]);
                    ++kept;
                }
            }
            hosts.erase(hosts.begin() + static_cast<std::ptrdiff_t>(kept), hosts.end());
            forget_when_empty(client);
        }
        update_soonest();
        return n;
    }

    // The client must not hold the host yet.
    void insert(client_map::iterator client, std::string_view host, std::int64_t expiry) {
        auto& hosts = client->second;
        if (hosts.size() == hosts.capacity()) hosts.reserve(std::max<std::size_t>(4, 2 * hosts.size()));
        std::string text(host);
        // New grants expire last, as a rule: the hint makes their insertion cheap.
        const auto at = by_expiry.emplace_hint(by_expiry.end(), expiry, &*client);
        hosts.push_back({text_hash{}(host), expiry, std::move(text), at});
        soonest = std::min(soonest, expiry);
    }
};

engine1::engine1(const flt::cfg::gray_engine& settings, clock now)
    : token_digests_([&] {
          std::vector<digest> digests;
          for (const auto& [value, name] : settings.tokens) {
              if (value.empty()) continue;
              digest d{};
              if (!sha256_of(value, d)) throw std::runtime_error("gray::engine_factory - cannot hash the bypass tokens");
              digests.push_back(d);
          }
          return digests;
      }()),
      strip_www_(settings.strip_www),
      include_children_(settings.include_children),
      include_referer_(settings.include_referer),
      cache_duration_(settings.cache_duration),
      now_(now ? std::move(now) : clock(system_seconds)),
      shards_(new shard[shard_count]),
      next_sweep_(0) {
    const auto start = now_();
    next_sweep_.store(start > std::numeric_limits<std::int64_t>::max() - sweep_interval
                          ? std::numeric_limits<std::int64_t>::max()
                          : start + sweep_interval);
}

engine1::~engine1() = default;

engine1::shard& engine1::shard_of(std::string_view client) const {
    // Folded, so that the shard does not follow only the low bits the containers inside also use.
    const auto h = text_hash{}(client);
    return shards_[(h >> 32 ^ h) % shard_count];
}

// Compared as digests over every configured value, so neither the length nor the content of a
// configured token shows in the time a refusal takes.
bool engine1::known_token(std::string_view token) const {
    digest presented{};
    if (!sha256_of(token, presented)) return false;
    int found = 0;
    for (const auto& d : token_digests_) found |= CRYPTO_memcmp(d.data(), presented.data(), d.size()) == 0;
    return found != 0;
}

void engine1::sweep_when_due(std::int64_t now) const {
    auto due = next_sweep_.load(std::memory_order_relaxed);
    if (now < due) return;
    const auto next = now > std::numeric_limits<std::int64_t>::max() - sweep_interval
                          ? std::numeric_limits<std::int64_t>::max()
                          : now + sweep_interval;
    // One caller sweeps; the others go on.
    if (!next_sweep_.compare_exchange_strong(due, next, std::memory_order_relaxed)) return;
    for (std::size_t i = 0; i < shard_count; ++i) {
        std::lock_guard lock(shards_[i].mutex);
        total_.fetch_sub(shards_[i].purge(now), std::memory_order_relaxed);
    }
}

bool engine1::reserve_slot() const {
    auto n = total_.load(std::memory_order_relaxed);
    while (n < max_grants)
        if (total_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) return true;
    return false;
}

void engine1::make_room(std::int64_t now) const {
    bool freed = false;
    shard* soonest = nullptr;
    auto soonest_expiry = std::numeric_limits<std::int64_t>::max();
    for (std::size_t i = 0; i < shard_count; ++i) {
        auto& s = shards_[i];
        std::lock_guard lock(s.mutex);
        if (const auto n = s.purge(now)) {
            total_.fetch_sub(n, std::memory_order_relaxed);
            freed = true;
        }
        if (!s.by_expiry.empty() && (!soonest || s.by_expiry.begin()->first < soonest_expiry)) {
            soonest = &s;
            soonest_expiry = s.by_expiry.begin()->first;
        }
    }
    if (freed || !soonest) return;
    std::lock_guard lock(soonest->mutex);
    // Whatever now comes first in that shard: another thread may have changed it meanwhile.
    if (soonest->by_expiry.empty()) return;
    soonest->erase(soonest->by_expiry.begin());
    total_.fetch_sub(1, std::memory_order_relaxed);
}

void engine1::grant(shard& s, std::string_view client, std::string_view host, std::int64_t expiry,
                    std::int64_t now) const {
    for (;;) {
        {
            std::lock_guard lock(s.mutex);
            total_.fetch_sub(s.purge(now), std::memory_order_relaxed);
            auto c = s.clients.find(client);
            if (c != s.clients.end()) {
                auto& hosts = c->second;
                // Another call of the same client got there first.
                if (holds(hosts, host)) return;
                if (hosts.size() >= max_client_grants) {
                    // The client's soonest-expiring grant makes way: the count of the whole cache stays.
                    std::size_t oldest = 0;
                    for (std::size_t i = 1; i < hosts.size(); ++i)
                        if (hosts[i].expiry < hosts[oldest].expiry) oldest = i;
                    // The client holds more than one grant, so its entry stays.
                    s.erase(&*c, oldest);
                    try {
                        s.insert(c, host, expiry);
                    } catch (...) {
                        total_.fetch_sub(1, std::memory_order_relaxed);
                        throw;
                    }
                    return;
                }
            }
            if (reserve_slot()) {
                try {
                    if (c == s.clients.end()) c = s.clients.try_emplace(std::string(client)).first;
                    s.insert(c, host, expiry);
                } catch (...) {
                    total_.fetch_sub(1, std::memory_order_relaxed);
                    if (c != s.clients.end() && c->second.empty()) s.clients.erase(c);
                    throw;
                }
                return;
            }
        }
        make_room(now);
    }
}

bool engine1::accepts(std::string_view client, const query& q) const {
    if (client.empty() || q.host.empty()) return false;

    // Hosts arrive in whatever letter case the browser wrote; grants are kept lower-cased.
    thread_local std::string host_buffer, referer_buffer;
    lower_ascii(q.host, host_buffer);
    const auto host = strip_www(host_buffer, strip_www_);
    // "www." alone names no host to grant.
    if (host.empty()) return false;
    std::string_view referer;
    if (include_referer_) {
        lower_ascii(q.referer_host, referer_buffer);
        referer = strip_www(referer_buffer, strip_www_);
    }

    const auto now = now_();
    sweep_when_due(now);
    auto& s = shard_of(client);
    {
        std::lock_guard lock(s.mutex);
        // This client's expired grants (and its shard neighbours') go at its own calls. The shared count
        // is written only when something went: a write on every call would bounce its line between cores.
        if (const auto purged = s.purge(now)) total_.fetch_sub(purged, std::memory_order_relaxed);
        const auto c = s.clients.find(client);
        if (c != s.clients.end()) {
            const auto held = [&hosts = c->second](std::string_view candidate) { return holds(hosts, candidate); };
            if (any_candidate(host, include_children_, held)) return true;
            if (include_referer_ && any_candidate(referer, include_children_, held)) return true;
        }
    }

    if (q.token.empty()) return false;
    if (q.validate && !known_token(q.token)) return false;
    // A grant that would expire at once is not kept; the request itself still passes.
    if (cache_duration_ <= 0) return true;
    const auto expiry = now > std::numeric_limits<std::int64_t>::max() - cache_duration_
                            ? std::numeric_limits<std::int64_t>::max()
                            : now + cache_duration_;
    grant(s, client, host, expiry, now);
    return true;
}

std::size_t engine1::clients() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < shard_count; ++i) {
        std::lock_guard lock(shards_[i].mutex);
        n += shards_[i].clients.size();
    }
    return n;
}

std::size_t engine1::grants() const { return total_.load(std::memory_order_relaxed); }

std::shared_ptr<engine> engine_factory::construct(const flt::cfg::gray_engine& settings, clock now) {
    return std::make_shared<engine1>(settings, std::move(now));
}

}  // namespace gray
