#include "include.core/utility/carasic/carasic.hpp"

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <unordered_map>

namespace utility {

namespace {

void expect_root(const carasic_node* root) {
    if (root == nullptr || root->symbol != 0)
        throw std::runtime_error("We expect the root of the tree for finalization.");
}

// Breadth first: the root, then by depth, the children of each node in byte order.
std::vector<const carasic_node*> list_nodes(const carasic_node* root) {
    std::vector<const carasic_node*> nodes{root};
    for (std::size_t i = 0; i < nodes.size(); ++i)
        for (const carasic_node* child : nodes[i]->children)
            if (child != nullptr) nodes.push_back(child);
    return nodes;
}

}  // namespace

void insert(carasic_node* root, std::string_view pattern, std::int32_t id) {
    carasic_node* node = root;
    for (const char ch : pattern) {
        const auto c = static_cast<std::uint8_t>(ch);
        if (node->children[c] == nullptr) node->children[c] = new carasic_node(c);
        node = node->children[c];
    }
    add_output(node, id);
}

void add_output(carasic_node* node, std::int32_t id) { node->outputs.insert(id); }

void finalize(carasic_node* root) {
    expect_root(root);
    std::deque<carasic_node*> queue;
    for (carasic_node* child : root->children) {
        if (child == nullptr) continue;
        child->failure = root;
        queue.push_back(child);
    }
    while (!queue.empty()) {
        carasic_node* r = queue.front();
        queue.pop_front();
        for (carasic_node* s : r->children) {
            if (s == nullptr) continue;
            queue.push_back(s);
            const std::uint8_t c = s->symbol;
            carasic_node* f = r->failure;
            carasic_node* target = nullptr;
            for (;;) {
                if (f->children[c] != nullptr) { target = f->children[c]; break; }
                if (f == root) { target = root; break; }
                f = f->failure;
            }
            s->failure = target;
            s->outputs.insert(target->outputs.begin(), target->outputs.end());
        }
    }
}

void free_tree(carasic_node* root) {
    // Iterative, so a very long pattern cannot exhaust the stack.
    if (root == nullptr) return;
    std::vector<carasic_node*> nodes{root};
    for (std::size_t i = 0; i < nodes.size(); ++i)
        for (carasic_node* child : nodes[i]->children)
            if (child != nullptr) nodes.push_back(child);
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) delete *it;
}

std::shared_ptr<carasic_state_machine> compile(const carasic_node* root) {
    using machine = carasic_state_machine;
    expect_root(root);
    const std::vector<const carasic_node*> nodes = list_nodes(root);

    auto result = std::make_shared<machine>();
    std::vector<machine::cell>& states = result->states;
    states.assign(machine::root_state, machine::cell{});

    std::unordered_map<const carasic_node*, std::int32_t> position;
    position.reserve(nodes.size());
    std::size_t counted_outputs = 0;
    // Every cell below first_free is taken, so a first-fit search from 4096 may start there.
    std::size_t first_free = machine::root_state;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(256);

    for (const carasic_node* node : nodes) {
        bytes.clear();
        for (int c = 0; c < 256; ++c)
            if (node->children[static_cast<std::size_t>(c)] != nullptr)
                bytes.push_back(static_cast<std::uint8_t>(c));
        const int first = bytes.empty() ? 0 : bytes.front();
        const int span = bytes.empty() ? 0 : bytes.back() - first + 1;
        if (span > 256) throw std::runtime_error("Invalid child distance.");

        std::size_t x = first_free;
        bool found = false;
        for (; x < states.size(); ++x) {
            if (states[x].link != 0) continue;
            if (x + static_cast<std::size_t>(span) >= states.size() && span > 0) break;
            bool fits = true;
            for (const std::uint8_t c : bytes)
                if (states[x + 1 + static_cast<std::size_t>(c - first)].link != 0) { fits = false; break; }
            if (fits) { found = true; break; }
        }
        if (!found) {
            x = states.size();
            states.resize(states.size() + static_cast<std::size_t>(span) + 1);
        }
        const auto xs = static_cast<std::int32_t>(x);
        position.emplace(node, xs);
        states[x] = {machine::root_state, first | (node->outputs.empty() ? 0 : machine::output_flag)};
        if (!node->outputs.empty()) ++counted_outputs;
        for (const std::uint8_t c : bytes)
            states[x + 1 + static_cast<std::size_t>(c - first)] = {machine::root_state, xs};
        while (first_free < states.size() && states[first_free].link != 0) ++first_free;
    }

    for (const auto& [node, x] : position) {
        if (node == root) {
            states[static_cast<std::size_t>(x)].link = x;
            continue;
        }
        const auto f = position.find(node->failure);
        if (f == position.end()) throw std::runtime_error("All states should be in the state table.");
        states[static_cast<std::size_t>(x)].link = f->second;
    }

    for (const carasic_node* node : nodes) {
        const std::int32_t x = position.at(node);
        const std::int32_t base = states[static_cast<std::size_t>(x)].tag & ~machine::output_flag;
        for (int c = 0; c < 256; ++c) {
            const carasic_node* child = node->children[static_cast<std::size_t>(c)];
            if (child == nullptr) continue;
            const auto p = position.find(child);
            if (p == position.end()) throw std::runtime_error("Unknown transition state.");
            states[static_cast<std::size_t>(x + 1 + (c - base))].link = p->second;
        }
        if (!node->outputs.empty())
            result->outputs.push_back({x, std::vector<std::int64_t>(node->outputs.begin(), node->outputs.end())});
    }

    if (result->outputs.size() != counted_outputs)
        throw std::runtime_error("Number of output nodes does not match the number of collected outputs.");
    states.shrink_to_fit();
    std::sort(result->outputs.begin(), result->outputs.end(),
              [](const machine::output& a, const machine::output& b) { return a.state < b.state; });
    result->index_walk();
    return result;
}

void carasic_state_machine::index_walk(std::size_t dense_bytes) {
    walk_.reset();
    if (states.size() <= static_cast<std::size_t>(root_state)) return;
    auto w = std::make_shared<carasic_walk>();
    const auto size = static_cast<std::int64_t>(states.size());
    constexpr std::uint32_t unset = UINT32_MAX;

    // Breadth first over the table's own transitions: a cell belongs to state s when its tag is s.
    std::vector<std::int32_t> order{root_state};
    std::vector<std::uint32_t> number(states.size(), unset);
    number[root_state] = 0;
    std::vector<std::uint32_t> first_edge{0};
    std::vector<carasic_walk::edge> edges;  // child by state number for now
    std::array<bool, 256> used{};
    for (std::size_t i = 0; i < order.size(); ++i) {
        const std::int32_t s = order[i];
        const std::int32_t base = states[static_cast<std::size_t>(s)].tag & ~output_flag;
        for (int c = 0; c < 256; ++c) {
            const std::int64_t t = static_cast<std::int64_t>(s) + 1 + (c - base);
            if (t < 0 || t >= size || states[static_cast<std::size_t>(t)].tag != s) continue;
            const std::int32_t child = states[static_cast<std::size_t>(t)].link;
            if (child < root_state || child >= size || number[static_cast<std::size_t>(child)] != unset)
                throw std::runtime_error("Unknown transition state.");
            number[static_cast<std::size_t>(child)] = static_cast<std::uint32_t>(order.size());
            order.push_back(child);
            edges.push_back({static_cast<std::uint32_t>(c), number[static_cast<std::size_t>(child)]});
            used[static_cast<std::size_t>(c)] = true;
        }
        first_edge.push_back(static_cast<std::uint32_t>(edges.size()));
    }
    const auto count = static_cast<std::uint32_t>(order.size());
    {
        // Depth by breadth-first number: a child's is its parent's plus one.
        std::vector<std::uint32_t> depth(count, 0);
        for (std::uint32_t n = 0; n < count; ++n)
            for (std::uint32_t e = first_edge[n]; e < first_edge[n + 1]; ++e) depth[edges[e].target] = depth[n] + 1;
        w->max_depth_ = depth.back();
    }

    std::vector<std::uint32_t> failure(count);
    for (std::uint32_t n = 0; n < count; ++n) {
        const std::int32_t f = n == 0 ? root_state : states[static_cast<std::size_t>(order[n])].link;
        if (f < root_state || f >= size || number[static_cast<std::size_t>(f)] == unset ||
            (n != 0 && number[static_cast<std::size_t>(f)] >= n))
            throw std::runtime_error("All states should be in the state table.");
        failure[n] = number[static_cast<std::size_t>(f)];
    }

    std::uint32_t classes = 1;  // class 0: the bytes no transition takes
    for (int c = 0; c < 256; ++c)
        if (used[static_cast<std::size_t>(c)])
            w->byte_class_[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(classes++);
    // With every byte in use no byte is left for class 0: byte 255 takes it, alone.
    if (classes > 256) {
        classes = 256;
        w->byte_class_[255] = 0;
    }
    while ((std::uint32_t{1} << w->row_shift_) < classes) ++w->row_shift_;
    const std::size_t row_bytes = (std::size_t{1} << w->row_shift_) * sizeof(std::uint32_t);
    // Walk states hold offsets times two in 32 bits.
    const std::size_t most_rows = ((std::size_t{1} << 31) - count) >> w->row_shift_;
    w->dense_states_ =
        static_cast<std::uint32_t>(std::clamp<std::size_t>(dense_bytes / row_bytes, 1, std::min<std::size_t>(count, most_rows)));
    const std::uint32_t dense = w->dense_states_;
    w->rows_end_ = dense << w->row_shift_;

    // Walk states with their output marks; the root never reports.
    w->entry_.assign(count, 0);
    std::vector<std::uint32_t> code(count);
    for (std::uint32_t n = 0; n < count; ++n) {
        const std::int32_t s = order[n];
        bool out = false;
        if (n != 0 && (states[static_cast<std::size_t>(s)].tag & output_flag) != 0) {
            const auto it = std::lower_bound(outputs.begin(), outputs.end(), s,
                                             [](const output& o, std::int32_t v) { return o.state < v; });
            if (it != outputs.end()) {
                w->entry_[n] = static_cast<std::uint32_t>(it - outputs.begin());
                out = true;
            }
        }
        const std::uint32_t at = n < dense ? n << w->row_shift_ : w->rows_end_ + (n - dense);
        code[n] = at * 2 + (out ? 1 : 0);
    }

    // Rows in breadth-first order: a state's failure target is shallower, so its row is ready.
    const std::size_t width = std::size_t{1} << w->row_shift_;
    w->dense_.assign(std::size_t{dense} * width, 0);
    for (std::uint32_t n = 0; n < dense; ++n) {
        std::uint32_t* row = w->dense_.data() + std::size_t{n} * width;
        if (n != 0) std::copy_n(w->dense_.data() + std::size_t{failure[n]} * width, width, row);
        for (std::uint32_t e = first_edge[n]; e < first_edge[n + 1]; ++e)
            row[w->byte_class_[edges[e].byte]] = code[edges[e].target];
    }
    w->edge_start_.reserve(count - dense + 1);
    for (std::uint32_t n = dense; n < count; ++n) {
        w->edge_start_.push_back(static_cast<std::uint32_t>(w->edges_.size()));
        for (std::uint32_t e = first_edge[n]; e < first_edge[n + 1]; ++e)
            w->edges_.push_back({edges[e].byte, code[edges[e].target]});
        w->failure_.push_back(code[failure[n]]);
    }
    w->edge_start_.push_back(static_cast<std::uint32_t>(w->edges_.size()));
    walk_ = std::move(w);
}

carasic_state_machine::root_table carasic_state_machine::root_transitions() const {
    root_table table;
    table.fill(root_state);
    if (states.size() <= static_cast<std::size_t>(root_state)) return table;
    const std::int32_t base = states[root_state].tag & ~output_flag;
    const auto size = static_cast<std::int64_t>(states.size());
    for (int b = 0; b < 256; ++b) {
        const std::int64_t t = root_state + 1 + (b - base);
        if (t >= 0 && t < size && states[static_cast<std::size_t>(t)].tag == root_state)
            table[static_cast<std::size_t>(b)] = states[static_cast<std::size_t>(t)].link;
    }
    return table;
}

const std::vector<std::int64_t>& carasic_state_machine::outputs_of(std::int32_t s) const {
    const auto it = std::lower_bound(outputs.begin(), outputs.end(), s,
                                     [](const output& o, std::int32_t v) { return o.state < v; });
    return it->ids;
}

std::vector<std::int32_t> carasic_state_machine::count_entries(std::string_view text) const {
    std::vector<std::int32_t> per_entry(outputs.size(), 0);
    if (text.empty() || states.size() <= static_cast<std::size_t>(root_state)) return per_entry;
    if (const carasic_walk* w = walk_.get()) {
        w->run(
            text, [](std::uint8_t c) { return c; },
            [&](std::size_t, std::size_t, std::uint32_t s) {
                if (carasic_walk::has_outputs(s)) ++per_entry[w->entry_of(s)];
            });
        return per_entry;
    }
    // A table filled by hand, never indexed: walk the double array itself.
    const root_table root = root_transitions();
    std::int32_t s = root_state;
    for (const char ch : text) {
        s = next_state(root, s, static_cast<std::uint8_t>(ch));
        if (has_outputs(s)) {
            const auto it = std::lower_bound(outputs.begin(), outputs.end(), s,
                                             [](const output& o, std::int32_t v) { return o.state < v; });
            ++per_entry[static_cast<std::size_t>(it - outputs.begin())];
        }
    }
    return per_entry;
}

std::set<std::int32_t> carasic_state_machine::find_ids(std::string_view text) const {
    std::set<std::int32_t> found;
    const std::vector<std::int32_t> per_entry = count_entries(text);
    for (std::size_t i = 0; i < per_entry.size(); ++i)
        if (per_entry[i] != 0)
            for (const std::int64_t id : outputs[i].ids) found.insert(static_cast<std::int32_t>(id));
    return found;
}

std::unordered_map<std::int32_t, std::int32_t> carasic_state_machine::count_ids(std::string_view text) const {
    std::unordered_map<std::int32_t, std::int32_t> counts;
    // Occurrences are tallied per output entry and spread over the entry's ids once at the end,
    // so a match costs one increment instead of one hash update per id.
    const std::vector<std::int32_t> per_entry = count_entries(text);
    for (std::size_t i = 0; i < per_entry.size(); ++i) {
        if (per_entry[i] == 0) continue;
        for (const std::int64_t id : outputs[i].ids) counts[static_cast<std::int32_t>(id)] += per_entry[i];
    }
    return counts;
}

}  // namespace utility
