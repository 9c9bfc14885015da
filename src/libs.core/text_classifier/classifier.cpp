#include "libs.core/text_classifier/classifier.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <limits>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include <boost/json/value.hpp>

#include "include.core/utility/json/json.hpp"

namespace text_classifier {

namespace {

bool is_word_byte(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The flags of a text byte (see `byte_flags_`).
constexpr std::uint8_t word_flag = 1;   // a word byte
constexpr std::uint8_t used_flag = 2;   // the byte fed for it is in a word
constexpr std::uint8_t inner_flag = 4;  // ... and inside one, neither its first nor its last byte

// The baseline x86-64 has no population count instruction; the scan, which counts bits at every
// piece, comes in a second build for processors that have it.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(__POPCNT__)
#define POPCOUNT_CLONES __attribute__((target_clones("popcnt", "default")))
#else
#define POPCOUNT_CLONES
#endif

// The flags of 64 bytes of text (past the end: 0), each of their three bits as a mask.
struct block_flags {
    std::uint64_t word = 0, used = 0, inner = 0;
};

[[gnu::always_inline]] inline block_flags flags_of(const unsigned char* p, std::size_t length, const std::uint8_t* flags) {
    // Eight flag bytes at a time in a register: stored byte by byte and loaded whole, they would
    // wait for the stores to finish.
    std::uint64_t lanes[8];
    for (std::size_t q = 0; q < 8; ++q) {
        std::uint64_t v = 0;
        const std::size_t at = 8 * q;
        if (at + 8 <= length) {
            const unsigned char* b = p + at;
            v = std::uint64_t{flags[b[0]]} | std::uint64_t{flags[b[1]]} << 8 | std::uint64_t{flags[b[2]]} << 16 |
                std::uint64_t{flags[b[3]]} << 24 | std::uint64_t{flags[b[4]]} << 32 | std::uint64_t{flags[b[5]]} << 40 |
                std::uint64_t{flags[b[6]]} << 48 | std::uint64_t{flags[b[7]]} << 56;
        } else {
            for (std::size_t k = 0; at + k < length; ++k) v |= std::uint64_t{flags[p[at + k]]} << (8 * k);
        }
        lanes[q] = v;
    }
    block_flags b;
#if defined(__SSE2__)
    for (int q = 0; q < 4; ++q) {
        const __m128i v = _mm_set_epi64x(static_cast<long long>(lanes[2 * q + 1]), static_cast<long long>(lanes[2 * q]));
        // Shifting 16-bit lanes brings bit k of both bytes of a lane to their top bits.
        const int shift = 16 * q;
        b.word |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_slli_epi16(v, 7)))) << shift;
        b.used |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_slli_epi16(v, 6)))) << shift;
        b.inner |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_slli_epi16(v, 5)))) << shift;
    }
#else
    for (std::size_t i = 0; i < 64; ++i) {
        const std::uint64_t f = (lanes[i / 8] >> (8 * (i % 8))) & 0xFF;
        b.word |= (f & 1) << i;
        b.used |= ((f >> 1) & 1) << i;
        b.inner |= ((f >> 2) & 1) << i;
    }
#endif
    return b;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return r;
}

void display_word(std::string& out, const std::string& word) {
    for (char c : word) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') c = '_';
        out.push_back(c);
    }
    out.push_back(',');
}

}  // namespace

classifier::classifier(const std::map<std::string, std::shared_ptr<iloader>>& loaders, std::int32_t token_proximity,
                       std::int32_t check_delimiters)
    : token_proximity_(token_proximity), check_delimiters_(check_delimiters) {
    utility::carasic_tree tree;
    std::unordered_map<std::string, std::int32_t> ids;
    for (const auto& [name, source] : loaders) {
        category_model model;
        model.name = name;
        row r;
        while (source->next_row(r)) {
            r.word_ids.clear();
            for (const std::string& w : r.words) {
                const auto [it, inserted] = ids.emplace(w, static_cast<std::int32_t>(ids.size()));
                if (inserted) {
                    if (tree.root == nullptr) tree.root = new utility::carasic_node(0);
                    utility::insert(tree.root, w, it->second);
                }
                r.word_ids.push_back(it->second);
            }
            model.rows.push_back(r);
        }
        for (const row& x : model.rows) {
            if (x.words.size() != 1) continue;
            const std::string& w = x.words.front();
            if (w == "__BIAS") model.bias = x.weight;
            else if (w == "DISTINCT_STRONG_WORDS") model.distinct_strong_words = x.weight;
            else if (w == "NUM_STRONG_WORDS") model.num_strong_words = x.weight;
            else if (w == "NUM_WEAK_WORDS") model.num_weak_words = x.weight;
            else if (w == "PERCENTAGE_STRONG_WORDS") model.percentage_strong_words = x.weight;
            else if (w == "PERCENTAGE_WEAK_WORDS") model.percentage_weak_words = x.weight;
        }
        if (model.bias == 0) throw std::runtime_error("Bias should not be zero.");
        categories_.push_back(std::move(model));
    }
    {
        // Bytes inside a word (after its first) can carry a walk's state on; after any other byte the
        // state is one that no earlier byte can change.
        std::array<bool, 256> in_word{}, inside{};
        shortest_word_ = std::numeric_limits<std::size_t>::max();
        for (const auto& [w, id] : ids) {
            shortest_word_ = std::min(shortest_word_, w.size());
            for (std::size_t k = 0; k < w.size(); ++k) {
                const auto c = static_cast<unsigned char>(w[k]);
                in_word[c] = true;
                if (k >= 1 && k + 1 < w.size()) inside[c] = true;
            }
        }
        for (int b = 0; b < 256; ++b) {
            const auto c = static_cast<unsigned char>(b);
            const bool word = is_word_byte(c);
            const auto f = static_cast<unsigned char>(check_delimiters_ && !word ? '|' : c);
            fed_[c] = f;
            byte_flags_[c] = static_cast<std::uint8_t>((word ? word_flag : 0) | (in_word[f] ? used_flag : 0) |
                                                      (inside[f] ? inner_flag : 0));
        }
    }
    utility::finalize(tree.root);
    machine_ = utility::compile(tree.root);
    // A text's distinct pieces are walked once each, so most steps land on rows no earlier step
    // brought into the cache: fewer full rows, which stay there, beat fewer loads per step.
    machine_->index_walk(std::size_t{128} << 10);
    tree.reset();
    word_count_ = ids.size();
    std::vector<bool> positional(word_count_, false);
    for (const category_model& model : categories_)
        for (const row& r : model.rows)
            if (r.word_ids.size() > 1)
                for (const std::int32_t id : r.word_ids) positional[static_cast<std::size_t>(id)] = true;
    positional_entry_.assign(machine_->outputs.size(), 0);
    positional_ids_start_.assign(machine_->outputs.size() + 1, 0);
    for (std::size_t e = 0; e < machine_->outputs.size(); ++e) {
        for (const std::int64_t id : machine_->outputs[e].ids)
            if (positional[static_cast<std::size_t>(id)]) {
                positional_entry_[e] = 1;
                positional_ids_.push_back(static_cast<std::int32_t>(id));
            }
        positional_ids_start_[e + 1] = static_cast<std::uint32_t>(positional_ids_.size());
    }
}

std::int64_t classifier::occurrences(const std::vector<std::span<const std::int32_t>>& positions,
                                     std::int32_t token_proximity) {
    if (positions.empty() || positions.front().empty()) return 0;
    if (positions.size() == 1) return static_cast<std::int64_t>(positions.front().size());
    std::vector<std::int64_t> chains(positions.front().begin(), positions.front().end());
    for (std::size_t k = 1; k < positions.size(); ++k) {
        const std::span<const std::int32_t> p = positions[k];
        if (p.empty()) return 0;
        std::size_t cursor = 0;
        std::size_t kept = 0;
        for (const std::int64_t e : chains) {
            while (cursor < p.size() && p[cursor] <= e) ++cursor;
            if (cursor == p.size()) break;  // this chain and every later one find nothing
            if (p[cursor] > e + token_proximity) continue;
            chains[kept++] = p[cursor++];
        }
        chains.resize(kept);
        if (chains.empty()) return 0;
    }
    return static_cast<std::int64_t>(chains.size());
}

category_result classifier::score(const category_model& model, const word_positions& positions,
                                  std::int64_t word_count) const {
    category_result result;
    std::int64_t distinct = 0, strong = 0, weak = 0;
    std::vector<std::pair<double, double>> terms;  // {x, c}
    std::vector<std::span<const std::int32_t>> lists;
    for (const row& r : model.rows) {
        std::int64_t t = 0;
        if (r.word_ids.size() == 1) {
            t = positions.count[static_cast<std::size_t>(r.word_ids.front())];
        } else {
            lists.clear();
            for (const std::int32_t id : r.word_ids) lists.push_back(positions.of(id));
            t = occurrences(lists, token_proximity_);
        }
        if (t <= 0) continue;
        if (r.kind == 1) {
            distinct = saturating_add(distinct, 1);
            strong = saturating_add(strong, t);
        } else if (r.kind == 2) {
            weak = saturating_add(weak, t);
        }
        // t is below 2^31 and the scale fits 32 bits, so the 64-bit product cannot overflow.
        terms.emplace_back(static_cast<double>(t * static_cast<std::int64_t>(r.scale)) / 10000.0,
                           static_cast<double>(r.weight) / 10000.0);
        result.explanation.push_back(r.weight > 0 ? '+' : '-');
        for (const std::string& w : r.words) display_word(result.explanation, w);
    }
    float ps = 0, pw = 0;
    if (word_count > 0) {
        ps = static_cast<float>(strong) / static_cast<float>(word_count);
        pw = static_cast<float>(weak) / static_cast<float>(word_count);
    }
    if (strong == 0 && weak == 0) {
        result.probability = 0;
    } else if (distinct >= 2 && saturating_add(strong, weak) >= 11) {
        result.explanation += "|bumped1";
        result.probability = 1;
    } else if (ps > 15.0f) {
        result.explanation += "|bumped2";
        result.probability = 1;
    } else if (distinct >= 1 && pw > 15.0f) {
        result.explanation += "|bumped3";
        result.probability = 1;
    } else {
        double sum_sq = 0;
        for (const auto& [x, c] : terms) sum_sq += x * x;
        const double norm = std::sqrt(sum_sq);
        if (norm == 0) {
            result.probability = 0;  // every matched row has scale 0: no evidence
        } else {
            double s = 0;
            for (const auto& [x, c] : terms) s += c * (x / norm);
            const double z = model.bias / 10000.0 + s + model.distinct_strong_words / 10000.0 * static_cast<double>(distinct) +
                             model.num_strong_words / 10000.0 * static_cast<double>(strong) +
                             model.num_weak_words / 10000.0 * static_cast<double>(weak) +
                             model.percentage_strong_words / 10000.0 * static_cast<double>(ps) +
                             model.percentage_weak_words / 10000.0 * static_cast<double>(pw);
            result.probability = 1.0 / (1.0 + std::exp(-z));
        }
    }
    return result;
}

namespace {

// Matches found in one text: how often each output entry occurs, and the matches of positional
// entries in text order as (entry, word number).
struct found_words {
    std::vector<std::int32_t> per_entry;
    std::vector<std::pair<std::uint32_t, std::int32_t>> matches;
    std::vector<std::uint32_t> matches_per_entry;  // how many of `matches` are of each entry
};

// One walk over a text, piece by piece. The text is cut at the bytes after which the automaton's
// state no longer depends on what came before (see `byte_flags_`); a piece runs from one such byte,
// its lead, to the next one, both included, and its matches depend on its own bytes only. Repeated
// pieces, most of them words, are walked once and their matches kept in a flat table keyed by the
// piece's bytes, which point into the text itself. Word numbers go by the word ends (a word byte
// followed by another byte) before each match; in a piece they are kept relative to its first byte.
class piece_walk {
public:
    piece_walk(const utility::carasic_walk& walk, const std::array<std::uint8_t, 256>& flags,
               const std::array<std::uint8_t, 256>& fed, const std::uint8_t* positional, std::size_t shortest,
               std::string_view text, found_words& found)
        : walk_(walk), flags_(flags), fed_(fed), positional_(positional), shortest_(shortest),
          p_(reinterpret_cast<const unsigned char*>(text.data())), size_(text.size()), found_(found) {
        // Table positions are 32 bits; a longer text is walked without the table.
        if (size_ <= std::numeric_limits<std::uint32_t>::max()) {
            std::size_t capacity = 64;
            while (capacity < size_ / 16 && capacity < 4096) capacity *= 2;
            slots_.assign(capacity, slot{});
            places_.resize(capacity);
        }
    }

    // The piece [from, to]: its matches, the one at `from` left out when `from` is its lead, counted
    // with the word number `base` (the word ends up to `from`) plus the ends inside the piece.
    [[gnu::always_inline]] void piece(std::size_t from, std::size_t to, bool lead, std::int32_t base) {
        const std::size_t size = to - from + 1;
        if (size < shortest_) return;  // holds no word
        if (slots_.empty() || size > max_piece) return walk_through(from, to, lead, base);
        const std::uint64_t head = head_of(from, size);
        const std::uint32_t hash = hash_of(from, size, lead, head);
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = hash & mask;
        for (;; i = (i + 1) & mask) {
            slot& s = slots_[i];
            if (s.size == 0) break;
            if (s.head == head && s.size == size && s.lead == lead && (size <= 8 || same_tail(places_[i].at, from, size))) {
                ++s.hits;
                if (s.positional == 0) return;
                const place& at = places_[i];
                found_.matches.emplace_back(at.match.entry, base + at.match.word);
                for (std::uint32_t k = at.first + 1, end = at.first + s.positional; k < end; ++k)
                    found_.matches.emplace_back(pieces_[k].entry, base + pieces_[k].word);
                return;
            }
        }
        add(from, to, lead, base, head, hash, i);
    }

    // Every kept piece's matches, once per time it was seen.
    void finish() {
        for (std::size_t i = 0; i < slots_.size(); ++i)
            if (slots_[i].size != 0)
                for (std::uint32_t k = places_[i].first, end = k + slots_[i].count; k != end; ++k) {
                    found_.per_entry[pieces_[k].entry] += static_cast<std::int32_t>(slots_[i].hits);
                    if (k < places_[i].first + slots_[i].positional) found_.matches_per_entry[pieces_[k].entry] += slots_[i].hits;
                }
    }

private:
    // A piece not seen before: walked, and kept in the free slot i while the table has room.
    [[gnu::noinline]] void add(std::size_t from, std::size_t to, bool lead, std::int32_t base, std::uint64_t head,
                               std::uint32_t hash, std::size_t i) {
        const std::size_t size = to - from + 1;
        if (used_ >= max_pieces) return walk_through(from, to, lead, base);
        if (2 * (used_ + 1) > slots_.size()) {
            grow();
            const std::size_t mask = slots_.size() - 1;
            for (i = hash & mask; slots_[i].size != 0; i = (i + 1) & mask) {}
        }
        // Walked from the root: the lead's state reads as the state there in the whole text.
        piece_match positional[max_piece], other[max_piece];
        std::uint32_t np = 0, no = 0;
        std::uint32_t state = walk_.step(utility::carasic_walk::start, fed_[p_[from]]);
        if (!lead && utility::carasic_walk::has_outputs(state)) {
            const std::uint32_t e = walk_.entry_of(state);
            (positional_[e] ? positional[np++] : other[no++]) = {e, 0};
        }
        std::uint8_t previous_word = flags_[p_[from]] & word_flag;
        std::int32_t ends = 0;
        for (std::size_t j = from + 1; j <= to; ++j) {
            const std::uint8_t is_word = flags_[p_[j]] & word_flag;
            ends += previous_word & (is_word ^ 1);
            previous_word = is_word;
            state = walk_.step(state, fed_[p_[j]]);
            if (utility::carasic_walk::has_outputs(state)) {
                const std::uint32_t e = walk_.entry_of(state);
                (positional_[e] ? positional[np++] : other[no++]) = {e, ends};
            }
        }
        slots_[i] = {head, 1, static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(lead),
                     static_cast<std::uint8_t>(np + no), static_cast<std::uint8_t>(np)};
        places_[i] = {static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(pieces_.size()),
                      np != 0 ? positional[0] : piece_match{}};
        pieces_.insert(pieces_.end(), positional, positional + np);
        pieces_.insert(pieces_.end(), other, other + no);
        ++used_;
        for (std::uint32_t k = 0; k < np; ++k) found_.matches.emplace_back(positional[k].entry, base + positional[k].word);
    }

    static constexpr std::size_t max_piece = 64;
    // Bounds the table on a text of ever new pieces; later new pieces are walked each time.
    static constexpr std::size_t max_pieces = std::size_t{1} << 16;

    struct piece_match {
        std::uint32_t entry;
        std::int32_t word;  // word ends in the piece before the match
    };
    // What a hit reads of a piece; the rest, needed less often, is in places_ at the same index.
    struct slot {
        std::uint64_t head;  // the first bytes, up to 8, zero-filled
        std::uint32_t hits;
        std::uint8_t size;        // 0: a free slot
        std::uint8_t lead;
        std::uint8_t count;       // of its matches
        std::uint8_t positional;  // the first matches, of positional entries, in text order
    };
    struct place {
        std::uint32_t at;     // where the piece first occurred
        std::uint32_t first;  // its matches, pieces_[first .. first + count)
        piece_match match;    // the first of them, read without a visit to pieces_
    };

    std::uint64_t head_of(std::size_t from, std::size_t size) const {
        const std::size_t n = size < 8 ? size : 8;
        std::uint64_t v = 0;
        if constexpr (std::endian::native == std::endian::little) {
            if (from + 8 <= size_) {
                std::memcpy(&v, p_ + from, 8);
                return n == 8 ? v : v & ((std::uint64_t{1} << (8 * n)) - 1);
            }
        }
        for (std::size_t k = 0; k < n; ++k) v |= std::uint64_t{p_[from + k]} << (8 * k);
        return v;
    }

    std::uint32_t hash_of(std::size_t from, std::size_t size, bool lead, std::uint64_t head) const {
        constexpr std::uint64_t k = 0x9E3779B97F4A7C15ull;
        std::uint64_t h = (head ^ (std::uint64_t{size} << 1 | (lead ? 1 : 0)) * k) * k;
        for (std::size_t at = 8; at < size; at += 8) {
            std::uint64_t v;
            std::memcpy(&v, p_ + from + std::min(at, size - 8), 8);  // the last 8 bytes overlap
            h = (h ^ (h >> 29) ^ v) * k;
        }
        return static_cast<std::uint32_t>(h >> 32);
    }

    // Bytes 8 and on of two pieces of one size, more than 8.
    bool same_tail(std::size_t a, std::size_t b, std::size_t size) const {
        for (std::size_t at = 8; at < size; at += 8) {
            const std::size_t k = std::min(at, size - 8);
            std::uint64_t x, y;
            std::memcpy(&x, p_ + a + k, 8);
            std::memcpy(&y, p_ + b + k, 8);
            if (x != y) return false;
        }
        return true;
    }

    void grow() {
        std::vector<slot> old(slots_.size() * 2, slot{});
        std::vector<place> old_places(places_.size() * 2);
        old.swap(slots_);
        old_places.swap(places_);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t k = 0; k < old.size(); ++k) {
            const slot& s = old[k];
            if (s.size == 0) continue;
            std::size_t i = hash_of(old_places[k].at, s.size, s.lead != 0, s.head) & mask;
            while (slots_[i].size != 0) i = (i + 1) & mask;
            slots_[i] = s;
            places_[i] = old_places[k];
        }
    }

    // The piece's matches straight from the automaton, its halves in two lanes when it is long.
    void walk_through(std::size_t from, std::size_t to, bool lead, std::int32_t base) {
        struct lane {
            bool started = false;
            std::uint8_t previous_word = 0;
            std::int32_t ends = 0;
        };
        lane lanes[2];
        std::vector<std::pair<std::uint32_t, std::int32_t>> second;
        const unsigned char* bytes = p_ + from;
        walk_.run(
            std::string_view(reinterpret_cast<const char*>(bytes), to - from + 1),
            [&](unsigned char b) { return fed_[b]; },
            [&](std::size_t which, std::size_t i, std::uint32_t s) {
                lane& l = lanes[which];
                const std::uint8_t is_word = flags_[bytes[i]] & word_flag;
                if (!l.started) {
                    l.started = true;
                    l.previous_word = i > 0 ? flags_[bytes[i - 1]] & word_flag : 0;
                }
                l.ends += l.previous_word & (is_word ^ 1);
                l.previous_word = is_word;
                if (!utility::carasic_walk::has_outputs(s) || (i == 0 && lead)) return;
                const std::uint32_t e = walk_.entry_of(s);
                ++found_.per_entry[e];
                if (!positional_[e]) return;
                ++found_.matches_per_entry[e];
                if (which == 0) found_.matches.emplace_back(e, base + l.ends);
                else second.emplace_back(e, l.ends);
            });
        for (const auto& [e, ends] : second) found_.matches.emplace_back(e, base + lanes[0].ends + ends);
    }

    const utility::carasic_walk& walk_;
    const std::array<std::uint8_t, 256>& flags_;
    const std::array<std::uint8_t, 256>& fed_;
    const std::uint8_t* positional_;
    std::size_t shortest_;
    const unsigned char* p_;
    std::size_t size_;
    found_words& found_;
    std::vector<slot> slots_;
    std::vector<place> places_;
    std::vector<piece_match> pieces_;
    std::size_t used_ = 0;
};

// Feeds every piece of the text to `pieces`; gives the number of word ends. One pass over blocks
// of 64 bytes: the bytes' flags as bit masks, word ends counted by population, and a step of its
// own only where a piece starts or ends.
POPCOUNT_CLONES std::int32_t scan(std::string_view text, const std::uint8_t* flags, piece_walk& pieces) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::int32_t n = 0;  // word ends before the block
    std::uint64_t previous_word = 0, previous_used = 0;  // of the byte before the block
    bool open = false, lead = false;
    std::size_t from = 0;
    std::int32_t base = 0;
    for (std::size_t at = 0; at < size; at += 64) {
        const std::size_t length = std::min<std::size_t>(64, size - at);
        // Past the end reads as a byte of no word: it closes a piece still open.
        const auto [word, used, inner] = flags_of(p + at, length, flags);
        std::uint64_t ends = (word << 1 | previous_word) & ~word;
        if (length < 64) ends &= (std::uint64_t{1} << length) - 1;
        const std::uint64_t sync = used & ~inner;
        const std::uint64_t used_before = used << 1 | previous_used;
        for (std::uint64_t events = sync | (used ^ used_before); events != 0; events &= events - 1) {
            const int k = std::countr_zero(events);
            const std::uint64_t bit = std::uint64_t{1} << k;
            const std::size_t i = at + static_cast<std::size_t>(k);
            // Word ends up to and with byte i.
            const auto here = [&] { return n + std::popcount(ends & (~std::uint64_t{0} >> (63 - k))); };
            if (sync & bit) {
                // This byte ends the open piece (or one of its own) and leads the next.
                const std::int32_t at_i = here();
                if (open) pieces.piece(from, i, lead, base);
                else pieces.piece(i, i, false, at_i);
                open = lead = true;
                from = i;
                base = at_i;
            } else if (used & bit) {
                open = true;
                lead = false;
                from = i;
                base = here();
            } else {
                // A byte of no word leaves the root: nothing matches at it.
                if (!lead || from + 1 < i) pieces.piece(from, i - 1, lead, base);
                open = false;
            }
        }
        n += std::popcount(ends);
        previous_word = word >> 63;
        previous_used = used >> 63;
    }
    if (open && (!lead || from + 1 < size)) pieces.piece(from, size - 1, lead, base);
    return n;
}

}  // namespace

results classifier::classify(const std::string& text) const {
    const utility::carasic_walk* walk = machine_->walk();
    const auto& outputs = machine_->outputs;
    found_words found;
    found.per_entry.assign(outputs.size(), 0);
    found.matches_per_entry.assign(outputs.size(), 0);
    found.matches.reserve(text.size() / 32);
    piece_walk pieces(*walk, byte_flags_, fed_, positional_entry_.data(), shortest_word_, text, found);
    const std::int32_t n = scan(text, byte_flags_.data(), pieces);
    pieces.finish();

    word_positions positions;
    positions.count.assign(word_count_, 0);
    for (std::size_t e = 0; e < found.per_entry.size(); ++e)
        if (found.per_entry[e] != 0)
            for (const std::int64_t id : outputs[e].ids) positions.count[static_cast<std::size_t>(id)] += found.per_entry[e];
    // Positions only for the ids of rows of several words, the only ones read by position.
    const std::uint32_t* first = positional_ids_start_.data();
    const std::int32_t* pids = positional_ids_.data();
    positions.start.assign(word_count_ + 1, 0);
    for (std::size_t e = 0; e < found.matches_per_entry.size(); ++e)
        if (found.matches_per_entry[e] != 0)
            for (std::uint32_t k = first[e]; k != first[e + 1]; ++k)
                positions.start[static_cast<std::size_t>(pids[k]) + 1] += found.matches_per_entry[e];
    for (std::size_t i = 1; i < positions.start.size(); ++i) positions.start[i] += positions.start[i - 1];
    positions.at.resize(positions.start.back());
    {
        std::vector<std::uint32_t> next(positions.start.begin(), positions.start.end() - 1);
        for (const auto& [entry, at] : found.matches)
            for (std::uint32_t k = first[entry]; k != first[entry + 1]; ++k)
                positions.at[next[static_cast<std::size_t>(pids[k])]++] = at;
    }
    results out;
    for (const category_model& model : categories_) out.emplace(model.name, score(model, positions, n));
    return out;
}

std::shared_ptr<iclassifier> classifier_factory(const std::map<std::string, std::shared_ptr<iloader>>& loaders,
                                                std::int32_t token_proximity, std::int32_t check_delimiters) {
    return std::make_shared<classifier>(loaders, token_proximity, check_delimiters);
}

dynamic_settings read_settings(const std::string& path) {
    const boost::json::object doc = utility::json::load_object(path);
    dynamic_settings settings;
    if (const auto* v = doc.if_contains("classifiers"))
        for (const boost::json::value& name : v->as_array()) settings.classifiers.emplace_back(name.as_string());
    if (const auto* v = doc.if_contains("token_proximity")) {
        const auto p = v->to_number<std::int64_t>();
        settings.token_proximity = p >= 1 && p <= 10 ? static_cast<std::int32_t>(p) : 4;
    }
    if (const auto* v = doc.if_contains("check_delimiters")) settings.check_delimiters = v->as_bool();
    return settings;
}

std::shared_ptr<iclassifier> build_classifier(const dynamic_settings& settings, const std::string& folder) {
    if (settings.classifiers.empty()) return nullptr;
    std::map<std::string, std::shared_ptr<iloader>> loaders;
    for (const std::string& name : settings.classifiers)
        loaders[name] = loader_factory({folder + "/" + name + ".dat"}, true);
    return classifier_factory(loaders, settings.token_proximity, settings.check_delimiters ? 1 : 0);
}

}  // namespace text_classifier
