#pragma once
// Multi-pattern byte automaton (Aho-Corasick) compiled into a double-array state table.
//
// Patterns are gathered in a tree of carasic_node objects, the tree is finalised (failure links,
// merged outputs) and compiled into an immutable carasic_state_machine; the tree is then freed.
// Matching works on raw bytes: no case folding, no normalisation, no word boundaries. A search
// reports ids only. The compiled machine is never changed, so any number of threads may search it.
//
// The double-array table is the machine's form; searches walk a table derived from it once: shallow
// states (where a text spends most of its bytes) get a full row of next states over the byte classes
// in use, failure links already followed, and deeper states keep their few transitions and a failure
// link. A walk state carries its output mark in its low bit, so a byte costs one load in the common case.
#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace utility {

struct carasic_node {
    explicit carasic_node(std::uint8_t s = 0) : symbol(s) {}
    carasic_node(const carasic_node&) = delete;
    carasic_node& operator=(const carasic_node&) = delete;

    std::uint8_t symbol;
    // Dense by byte value, so building walks and creates nodes without searching.
    std::array<carasic_node*, 256> children{};
    carasic_node* failure = nullptr;
    std::set<std::int32_t> outputs;
};

// Follows the pattern from the root, creating missing children, and adds the id at its last node.
void insert(carasic_node* root, std::string_view pattern, std::int32_t id);
void add_output(carasic_node* node, std::int32_t id);
void finalize(carasic_node* root);
// Frees every node, children before their parent; a null root is nothing to free.
void free_tree(carasic_node* root);

// Owns a pattern tree while it is built, so a failed build leaves nothing behind.
struct carasic_tree {
    carasic_tree() = default;
    carasic_tree(const carasic_tree&) = delete;
    carasic_tree& operator=(const carasic_tree&) = delete;
    ~carasic_tree() { free_tree(root); }
    void reset() { free_tree(root); root = nullptr; }
    carasic_node* root = nullptr;
};

// The derived search table of a machine. States are numbered breadth first from the root (0). A walk
// state is, for a state with a row, the offset of its row; for a deeper one, the end of the rows plus
// its index among the deeper states; times two, plus one when the state has outputs. Rows are a power
// of two wide, so a step is a shift, an add and a load.
class carasic_walk {
public:
    static constexpr std::uint32_t start = 0;

    std::uint32_t step(std::uint32_t s, std::uint8_t c) const {
        const std::uint32_t k = byte_class_[c];
        for (;;) {
            const std::uint32_t at = s >> 1;
            if (at < rows_end_) return dense_[at + k];
            const std::uint32_t deep = at - rows_end_;
            const edge* e = edges_.data() + edge_start_[deep];
            const edge* end = edges_.data() + edge_start_[deep + 1];
            for (; e != end; ++e)
                if (e->byte == c) return e->target;
            s = failure_[deep];
        }
    }
    static bool has_outputs(std::uint32_t s) { return (s & 1) != 0; }
    // The output entry (an index into the machine's `outputs`) of a walk state that has outputs.
    std::uint32_t entry_of(std::uint32_t s) const {
        const std::uint32_t at = s >> 1;
        return entry_[at < rows_end_ ? at >> row_shift_ : dense_states_ + (at - rows_end_)];
    }

    // Calls on(lane, i, state) with the walk state after each byte i of the text, byte by byte, the
    // bytes fed through feed(byte). A long text is walked in two interleaved lanes, its halves,
    // whose steps the processor overlaps; the second lane starts from the root as many bytes before
    // its half as the deepest state, which leaves it in the state one walk would have (a state
    // depends on no more bytes than its depth). Each lane sees its own positions in order.
    template <typename Feed, typename On>
    void run(std::string_view text, Feed&& feed, On&& on) const {
        const auto* p = reinterpret_cast<const unsigned char*>(text.data());
        const std::size_t size = text.size();
        const std::size_t overlap = max_depth_;
        if (size < 2 * overlap + 4096) {
            std::uint32_t s = start;
            for (std::size_t i = 0; i < size; ++i) {
                s = step(s, feed(p[i]));
                on(0, i, s);
            }
            return;
        }
        const std::size_t mid = size / 2;
        std::uint32_t a = start, b = start;
        for (std::size_t i = mid - overlap; i < mid; ++i) b = step(b, feed(p[i]));
        for (std::size_t i = 0; i < mid; ++i) {
            a = step(a, feed(p[i]));
            b = step(b, feed(p[mid + i]));
            on(0, i, a);
            on(1, mid + i, b);
        }
        for (std::size_t i = 2 * mid; i < size; ++i) {
            b = step(b, feed(p[i]));
            on(1, i, b);
        }
    }

    std::uint32_t dense_states() const { return dense_states_; }
    std::uint32_t state_count() const { return static_cast<std::uint32_t>(entry_.size()); }

private:
    friend class carasic_state_machine;
    struct edge {
        std::uint32_t byte;
        std::uint32_t target;
    };
    std::array<std::uint8_t, 256> byte_class_{};
    std::uint32_t row_shift_ = 0;
    std::uint32_t max_depth_ = 0;  // of the deepest state, the longest pattern
    std::uint32_t dense_states_ = 0;
    std::uint32_t rows_end_ = 0;             // dense_states_ << row_shift_
    std::vector<std::uint32_t> dense_;       // dense_states_ rows of next walk states
    std::vector<std::uint32_t> edge_start_;  // per deeper state, its first edge; one more at the end
    std::vector<edge> edges_;
    std::vector<std::uint32_t> failure_;     // per deeper state, the walk state of its failure link
    std::vector<std::uint32_t> entry_;       // per state number, its output entry (0 when it has none)
};

class carasic_state_machine {
public:
    static constexpr std::int32_t root_state = 4096;
    static constexpr std::int32_t output_flag = 0x200;

    struct cell {
        std::int32_t link = 0;
        std::int32_t tag = 0;
    };
    struct output {
        std::int32_t state = 0;
        std::vector<std::int64_t> ids;  // ascending
    };
    using root_table = std::array<std::int32_t, 256>;

    std::vector<cell> states;
    std::vector<output> outputs;

    root_table root_transitions() const;

    // The transition function; `root` is the table root_transitions() gives.
    std::int32_t next_state(const root_table& root, std::int32_t s, std::uint8_t c) const {
        if (s == root_state) return root[c];
        const auto size = static_cast<std::int64_t>(states.size());
        for (;;) {
            const cell& st = states[static_cast<std::size_t>(s)];
            const std::int64_t t = static_cast<std::int64_t>(s) + 1 + (c - (st.tag & ~output_flag));
            if (t >= 0 && t < size) {
                const cell& tr = states[static_cast<std::size_t>(t)];
                if (tr.tag == s) return tr.link;
            }
            if (s == root_state) return st.link;
            s = st.link;
            if (s == root_state) return root[c];
        }
    }

    bool has_outputs(std::int32_t s) const {
        return s != root_state && (states[static_cast<std::size_t>(s)].tag & output_flag) != 0;
    }

    // The ids of the first output entry whose state is not below s.
    const std::vector<std::int64_t>& outputs_of(std::int32_t s) const;

    std::set<std::int32_t> find_ids(std::string_view text) const;
    std::unordered_map<std::int32_t, std::int32_t> count_ids(std::string_view text) const;

    // Derives the search table from `states` and `outputs`; compile() does it. Rows of next states
    // are given to the shallowest states while they fit in `dense_bytes`.
    void index_walk(std::size_t dense_bytes = default_dense_bytes);
    // The search table; null until index_walk() ran.
    const carasic_walk* walk() const { return walk_.get(); }

    static constexpr std::size_t default_dense_bytes = std::size_t{2} << 20;

private:
    // Occurrences per output entry.
    std::vector<std::int32_t> count_entries(std::string_view text) const;

    std::shared_ptr<const carasic_walk> walk_;
};

// Builds a machine from a finalised tree; the tree is left unchanged.
std::shared_ptr<carasic_state_machine> compile(const carasic_node* root);

}  // namespace utility
