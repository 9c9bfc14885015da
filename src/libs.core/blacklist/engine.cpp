// The low-level SHA-256 calls let a running state be copied as a plain value; the EVP interface
// allocates a context for every copy, and a lookup finishes one copy per listed length.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "libs.core/blacklist/blacklist.hpp"

namespace blacklist {

namespace {

constexpr unsigned max_bucket_bits = 20;
constexpr unsigned min_filter_bits = 6;
constexpr unsigned max_filter_bits = 26;

std::uint32_t leading_bits(const digest& d) {
    return std::uint32_t(d[0]) << 24 | std::uint32_t(d[1]) << 16 | std::uint32_t(d[2]) << 8 | d[3];
}

}  // namespace

engine_blacklist::engine_blacklist(iloader& source) {
    source.load_digests(digests_);
    std::set<std::int32_t> lengths;
    source.copy_lengths(lengths);
    lengths_.assign(lengths.begin(), lengths.end());
    if (!std::is_sorted(digests_.begin(), digests_.end())) std::sort(digests_.begin(), digests_.end());
    if (digests_.size() > UINT32_MAX) throw std::length_error("blacklist::engine_blacklist - too many digests");

    filter_bits_ = std::clamp<unsigned>(std::bit_width(digests_.size()) + 4, min_filter_bits, max_filter_bits);
    filter_.assign((std::size_t(1) << filter_bits_) / 64, 0);
    for (const auto& d : digests_) {
        const std::uint32_t bit = leading_bits(d) >> (32 - filter_bits_);
        filter_[bit / 64] |= std::uint64_t(1) << (bit % 64);
    }

    bucket_bits_ = std::min<unsigned>(max_bucket_bits, std::bit_width(digests_.size()));
    const std::size_t buckets = std::size_t(1) << bucket_bits_;
    index_.assign(buckets + 1, 0);
    std::size_t at = 0;
    for (std::size_t b = 0; b < buckets; ++b) {
        index_[b] = static_cast<std::uint32_t>(at);
        while (at < digests_.size() && (bucket_bits_ == 0 ? 0 : leading_bits(digests_[at]) >> (32 - bucket_bits_)) == b)
            ++at;
    }
    index_[buckets] = static_cast<std::uint32_t>(digests_.size());
}

bool engine_blacklist::contains(const digest& d) const {
    const std::uint32_t lead = leading_bits(d);
    const std::uint32_t bit = lead >> (32 - filter_bits_);
    if ((filter_[bit / 64] >> (bit % 64) & 1) == 0) return false;
    const std::size_t b = bucket_bits_ == 0 ? 0 : lead >> (32 - bucket_bits_);
    const digest* lo = digests_.data() + index_[b];
    const digest* hi = digests_.data() + index_[b + 1];
    if (hi - lo > 8) {
        const digest* it = std::lower_bound(lo, hi, d);
        return it != hi && *it == d;
    }
    for (; lo != hi; ++lo) {
        const int c = std::memcmp(lo->data(), d.data(), d.size());
        if (c == 0) return true;
        if (c > 0) return false;
    }
    return false;
}

result engine_blacklist::match(std::string_view text) const {
    if (lengths_.empty() || text.size() < static_cast<std::size_t>(lengths_.front())) return {};
    SHA256_CTX running;
    SHA256_Init(&running);
    std::size_t fed = 0;
    for (const std::int32_t length : lengths_) {
        const auto l = static_cast<std::size_t>(length);
        if (l > text.size()) break;
        SHA256_Update(&running, text.data() + fed, l - fed);
        fed = l;
        SHA256_CTX finished = running;  // the running state goes on to the next length
        digest d;
        SHA256_Final(d.data(), &finished);
        if (contains(d)) {
            char hex[64];
            to_hex(d, hex);
            return {true, std::string(hex, sizeof hex)};
        }
    }
    return {};
}

std::shared_ptr<engine_blacklist> engine_factory::construct(const std::shared_ptr<iloader>& source) {
    if (!source) throw std::invalid_argument("blacklist::engine_factory - no loader");
    return std::make_shared<engine_blacklist>(*source);
}

}  // namespace blacklist
