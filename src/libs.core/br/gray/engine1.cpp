#include "libs.core/br/gray/engine1.hpp"

#include <ctime>
#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace gray {

namespace {

// Not noexcept on purpose: the standard tables then keep each key's hash code beside it, instead of
// hashing every key they pass on a bucket's chain again.
struct text_hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct grant_entry;
using host_map = std::unordered_map<std::string, grant_entry, text_hash, std::equal_to<>>;
using client_map = std::unordered_map<std::string, host_map, text_hash, std::equal_to<>>;
// Every grant of a shard by expiry: the client's node and the host's node, whose addresses stay put
// until they are erased.
using expiry_index = std::multimap<std::int64_t, std::pair<client_map::value_type*, host_map::value_type*>>;

struct grant_entry {
    std::int64_t expiry;
    expiry_index::iterator at;
};

// Whole seconds are all it takes; time() reads them without the cost of a precise clock.
std::int64_t system_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

struct digest_context_free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

void lower_ascii(std::string_view in, std::string& out) {
    out.resize(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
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

    // Erases one grant, and its client once that holds none.
    void erase(expiry_index::iterator it) {
        auto* client = it->second.first;
        auto& hosts = client->second;
        hosts.erase(hosts.find(it->second.second->first));
        by_expiry.erase(it);
        soonest = by_expiry.empty() ? std::numeric_limits<std::int64_t>::max() : by_expiry.begin()->first;
        if (hosts.empty()) clients.erase(clients.find(client->first));
    }

    // Erases every grant whose expiry is not later than now; returns how many.
    std::size_t purge(std::int64_t now) {
        std::size_t n = 0;
        if (soonest > now) return 0;
        while (!by_expiry.empty() && by_expiry.begin()->first <= now) {
            erase(by_expiry.begin());
            ++n;
        }
        return n;
    }

    void insert(client_map::iterator client, std::string_view host, std::int64_t expiry) {
        auto [h, added] = client->second.try_emplace(std::string(host), grant_entry{expiry, {}});
        if (!added) return;
        try {
            h->second.at = by_expiry.emplace(expiry, std::make_pair(&*client, &*h));
            soonest = std::min(soonest, expiry);
        } catch (...) {
            client->second.erase(h);
            throw;
        }
    }
};

engine1::engine1(const flt::cfg::gray_engine& settings, clock now)
    : token_digests_([&] {
          std::vector<digest> digests;
          for (const auto& [value, name] : settings.tokens) {
              if (value.empty()) continue;
              digest d{};
              unsigned int length = 0;
              if (EVP_Digest(value.data(), value.size(), d.data(), &length, EVP_sha256(), nullptr) != 1 ||
                  length != d.size())
                  throw std::runtime_error("gray::engine_factory - cannot hash the bypass tokens");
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
    // Fetched once: the implicit fetch behind EVP_sha256() costs a look-up on every digest.
    sha256_ = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!sha256_) throw std::runtime_error("gray::engine_factory - cannot hash the bypass tokens");
    const auto start = now_();
    next_sweep_.store(start > std::numeric_limits<std::int64_t>::max() - sweep_interval
                          ? std::numeric_limits<std::int64_t>::max()
                          : start + sweep_interval);
}

engine1::~engine1() { EVP_MD_free(sha256_); }

engine1::shard& engine1::shard_of(std::string_view client) const {
    // Folded, so that the shard does not follow only the low bits the containers inside also use.
    const auto h = text_hash{}(client);
    return shards_[(h >> 32 ^ h) % shard_count];
}

// Compared as digests over every configured value, so neither the length nor the content of a
// configured token shows in the time a refusal takes.
bool engine1::known_token(std::string_view token) const {
    // One digest context per thread, kept: a new one per call costs allocations.
    thread_local std::unique_ptr<EVP_MD_CTX, digest_context_free> context(EVP_MD_CTX_new());
    digest presented{};
    unsigned int length = 0;
    if (!context || EVP_DigestInit_ex2(context.get(), sha256_, nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), token.data(), token.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), presented.data(), &length) != 1 || length != presented.size())
        return false;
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
                // Another call of the same client got there first.
                if (c->second.find(host) != c->second.end()) return;
                if (c->second.size() >= max_client_grants) {
                    // The client's soonest-expiring grant makes way: the count of the whole cache stays.
                    auto oldest = c->second.begin();
                    for (auto h = c->second.begin(); h != c->second.end(); ++h)
                        if (h->second.expiry < oldest->second.expiry) oldest = h;
                    s.erase(oldest->second.at);
                    // The client held more than one grant, so its entry is still there.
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
        // This client's expired grants (and its shard neighbours') go at its own calls.
        total_.fetch_sub(s.purge(now), std::memory_order_relaxed);
        const auto c = s.clients.find(client);
        if (c != s.clients.end()) {
            const auto& hosts = c->second;
            const auto holds = [&](std::string_view candidate) { return hosts.find(candidate) != hosts.end(); };
            if (any_candidate(host, include_children_, holds)) return true;
            if (include_referer_ && any_candidate(referer, include_children_, holds)) return true;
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
