#pragma once
// Multi-pattern byte automaton (Aho-Corasick) compiled into a double-array state table.
//
// Patterns are gathered in a tree of carasic_node objects, the tree is finalised (failure links,
// merged outputs) and compiled into an immutable carasic_state_machine; the tree is then freed.
// Matching works on raw bytes: no case folding, no normalisation, no word boundaries. A search
// reports ids only. The compiled machine is never changed, so any number of threads may search it.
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
};

// Builds a machine from a finalised tree; the tree is left unchanged.
std::shared_ptr<carasic_state_machine> compile(const carasic_node* root);

}  // namespace utility
