#include "libs.core/ads/tlds.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <stdexcept>

namespace ads {

namespace {

constexpr int max_depth = 30;

struct parse_error {};

struct text_node {
    std::string label;
    bool rule = true;
    bool exception = false;
    bool marker = false;  // the "!" child
    std::vector<text_node> children;
};

class reader {
public:
    explicit reader(std::string_view t) : t_(t) {}

    text_node read_node(int depth) {
        if (depth > max_depth) throw parse_error{};
        text_node n;
        const std::size_t start = pos_;
        while (pos_ < t_.size() && t_[pos_] != '(' && t_[pos_] != ')' && t_[pos_] != ',') ++pos_;
        std::string_view label = t_.substr(start, pos_ - start);
        if (label == "!") {
            n.marker = true;
            n.rule = false;
        } else {
            if (label.starts_with('?')) {
                n.rule = false;
                label.remove_prefix(1);
            }
            n.label.assign(label);
        }
        if (pos_ < t_.size() && t_[pos_] == '(') {
            ++pos_;
            const std::size_t colon = t_.find(':', pos_);
            if (colon == std::string_view::npos) throw parse_error{};
            std::size_t count = 0;
            auto [p, ec] = std::from_chars(t_.data() + pos_, t_.data() + colon, count);
            if (ec != std::errc() || p != t_.data() + colon || count == 0) throw parse_error{};
            pos_ = colon + 1;
            n.children.reserve(count);
            for (std::size_t i = 0; i < count; ++i) {
                n.children.push_back(read_node(depth + 1));
                const char want = i + 1 == count ? ')' : ',';
                if (pos_ >= t_.size() || t_[pos_] != want) throw parse_error{};
                ++pos_;
            }
        }
        return n;
    }

    bool at_end() const {
        std::size_t p = pos_;
        while (p < t_.size() && (t_[p] == '\n' || t_[p] == '\r')) ++p;
        return p == t_.size();
    }

private:
    std::string_view t_;
    std::size_t pos_ = 0;
};

}  // namespace

tlds::tlds(std::string_view text) {
    if (text.empty()) throw std::runtime_error("tlds::tlds - domains string is empty");
    text_node root;
    try {
        reader r(text);
        root = r.read_node(0);
        if (!r.at_end()) throw parse_error{};
    } catch (const parse_error&) {
        throw std::runtime_error("tlds::tlds - cannot read tree of domains");
    }
    // Flatten breadth-first so that every node's labelled children lie together, sorted.
    struct pending {
        const text_node* n;
        std::uint32_t index;
        int depth;
    };
    auto data = std::make_shared<tree>();
    auto& nodes_ = data->nodes;
    auto& labels_ = data->labels;
    auto& depth_ = data->depth;
    nodes_.emplace_back();
    std::vector<pending> queue{{&root, 0, 0}};
    for (std::size_t q = 0; q < queue.size(); ++q) {
        const pending cur = queue[q];
        depth_ = std::max(depth_, cur.depth);
        std::vector<const text_node*> labelled;
        const text_node* wild = nullptr;
        bool exception = false;
        for (const auto& c : cur.n->children) {
            if (c.marker) exception = true;
            else if (c.label == "*") wild = &c;
            else labelled.push_back(&c);
        }
        std::sort(labelled.begin(), labelled.end(),
                  [](const text_node* a, const text_node* b) { return a->label < b->label; });
        // Duplicate labels would make the binary search pick one at random.
        for (std::size_t i = 1; i < labelled.size(); ++i)
            if (labelled[i]->label == labelled[i - 1]->label)
                throw std::runtime_error("tlds::tlds - cannot read tree of domains");
        node& self = nodes_[cur.index];
        self.rule = cur.n->rule && cur.index != 0;
        self.exception = exception;
        self.first_child = static_cast<std::uint32_t>(nodes_.size());
        self.child_count = static_cast<std::uint32_t>(labelled.size());
        auto add = [&](const text_node* c) {
            node n;
            n.label_offset = static_cast<std::uint32_t>(labels_.size());
            n.label_size = static_cast<std::uint32_t>(c->label.size());
            labels_ += c->label;
            const auto index = static_cast<std::uint32_t>(nodes_.size());
            nodes_.push_back(n);
            queue.push_back({c, index, cur.depth + 1});
            return index;
        };
        for (const text_node* c : labelled) add(c);
        if (wild) {
            const auto w = add(wild);
            nodes_[cur.index].wildcard = static_cast<std::int32_t>(w);
        }
    }
    data_ = std::move(data);
}

std::int32_t tlds::find_child(const node& parent, std::string_view label) const {
    const auto& nodes_ = data_->nodes;
    const auto& labels_ = data_->labels;
    std::uint32_t lo = parent.first_child, hi = parent.first_child + parent.child_count;
    while (lo < hi) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        const node& m = nodes_[mid];
        const int c = std::string_view(labels_.data() + m.label_offset, m.label_size).compare(label);
        if (c == 0) return static_cast<std::int32_t>(mid);
        if (c < 0) lo = mid + 1;
        else hi = mid;
    }
    return -1;
}

void tlds::walk(std::uint32_t n, const std::string_view* labels, int count, int depth, best& b) const {
    const auto& nodes_ = data_->nodes;
    const node& parent = nodes_[n];
    const std::string_view label = labels[depth];
    auto visit = [&](std::int32_t c) {
        const node& child = nodes_[static_cast<std::uint32_t>(c)];
        if (child.exception) b.exception_labels = std::max(b.exception_labels, depth + 1);
        if (child.rule) b.rule_labels = std::max(b.rule_labels, depth + 1);
        if (depth + 1 < count) walk(static_cast<std::uint32_t>(c), labels, count, depth + 1, b);
    };
    if (const auto c = find_child(parent, label); c >= 0) visit(c);
    if (parent.wildcard >= 0) visit(parent.wildcard);
}

void tlds::registered_domain(std::string_view host, std::string& out) const {
    if (host.empty()) return;
    // The labels from the right, empty ones dropped; only as many as the tree is deep matter.
    constexpr int keep = max_depth + 2;
    std::string_view labels[keep];
    const int wanted = std::min(keep, data_->depth + 2);
    int count = 0;
    std::size_t end = host.size();
    while (count < wanted) {
        const std::size_t dot = end == 0 ? std::string_view::npos : host.rfind('.', end - 1);
        const std::size_t begin = dot == std::string_view::npos ? 0 : dot + 1;
        if (begin < end) labels[count++] = host.substr(begin, end - begin);
        if (dot == std::string_view::npos) break;
        end = dot;
    }
    if (count == 0) {
        out.clear();
        return;
    }
    best b;
    walk(0, labels, std::min(count, data_->depth + 1), 0, b);
    // An exception rule prevails: its public suffix is the rule without its leftmost label.
    const int suffix = b.exception_labels > 0 ? b.exception_labels - 1 : b.rule_labels;
    if (count <= suffix) {
        out.clear();
        return;
    }
    const std::string_view first = labels[suffix];
    const std::string_view last = labels[0];
    const std::size_t from = static_cast<std::size_t>(first.data() - host.data());
    const std::size_t to = static_cast<std::size_t>(last.data() - host.data()) + last.size();
    std::size_t total = static_cast<std::size_t>(suffix);
    for (int i = 0; i <= suffix; ++i) total += labels[i].size();
    if (total == to - from) {
        out.assign(host.substr(from, to - from));
        return;
    }
    out.clear();
    out.reserve(total);
    for (int i = suffix; i >= 0; --i) {
        out.append(labels[i]);
        if (i > 0) out.push_back('.');
    }
}

}  // namespace ads

namespace tlds {

std::shared_ptr<ads::tlds> from_text(std::string_view rules_text) { return std::make_shared<ads::tlds>(rules_text); }

}  // namespace tlds
