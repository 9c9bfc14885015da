// Compiles a random pattern set and checks find_ids and count_ids against a naive search.
// Input: patterns separated by 0x01, the last piece is the text.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "include.core/utility/carasic/carasic.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
        const auto sep = input.find('\x01', start);
        pieces.push_back(input.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start));
        if (sep == std::string_view::npos) break;
        start = sep + 1;
    }
    const std::string_view text = pieces.back();
    pieces.pop_back();
    utility::carasic_tree tree;
    std::set<std::pair<std::string, std::int32_t>> unique;
    for (std::size_t i = 0; i < pieces.size() && i < 64; ++i) {
        if (pieces[i].empty()) continue;
        const auto id = static_cast<std::int32_t>(i % 7);
        if (tree.root == nullptr) tree.root = new utility::carasic_node(0);
        utility::insert(tree.root, pieces[i], id);
        unique.emplace(std::string(pieces[i]), id);
    }
    if (tree.root == nullptr) return 0;
    utility::finalize(tree.root);
    const auto machine = utility::compile(tree.root);
    tree.reset();
    // An id is reported once per end position, however many of its patterns end there.
    std::set<std::pair<std::int32_t, std::size_t>> ends;
    for (const auto& [p, id] : unique)
        for (auto pos = text.find(p); pos != std::string_view::npos; pos = text.find(p, pos + 1))
            ends.emplace(id, pos + p.size());
    std::unordered_map<std::int32_t, std::int32_t> expected;
    for (const auto& [id, end] : ends) ++expected[id];
    if (machine->count_ids(text) != expected) std::abort();
    std::set<std::int32_t> ids;
    for (const auto& [id, n] : expected) ids.insert(id);
    if (machine->find_ids(text) != ids) std::abort();
    return 0;
}
