// Public Suffix List file -> rules text of ads::tlds. Shared by the build's generator and the tests.
#include <map>
#include <string>
#include <string_view>

#include "libs.core/ads/tlds.hpp"

namespace ads {

namespace {

struct entry {
    bool rule = false;
    bool exception = false;
    std::map<std::string, entry, std::less<>> children;
};

void write(const std::string& label, const entry& e, std::string& out) {
    if (!e.rule) out += '?';
    out += label;
    const std::size_t n = e.children.size() + (e.exception ? 1 : 0);
    if (n == 0) return;
    out += '(';
    out += std::to_string(n);
    out += ':';
    bool first = true;
    if (e.exception) {
        out += '!';
        first = false;
    }
    for (const auto& [l, c] : e.children) {
        if (!first) out += ',';
        first = false;
        write(l, c, out);
    }
    out += ')';
}

}  // namespace

std::string psl_to_rules_text(std::string_view list) {
    entry root;
    while (!list.empty()) {
        auto nl = list.find('\n');
        std::string_view line = list.substr(0, nl);
        list = nl == std::string_view::npos ? std::string_view() : list.substr(nl + 1);
        // A rule is the line up to its first white space; comments begin with "//".
        auto ws = line.find_first_of(" \t\r");
        line = line.substr(0, ws);
        if (line.empty() || line.starts_with("//")) continue;
        bool exception = false;
        if (line.front() == '!') {
            exception = true;
            line.remove_prefix(1);
        }
        // Characters the rules text uses for its structure never occur in a host label.
        if (line.empty() || line.find_first_of("(),?!") != std::string_view::npos) continue;
        entry* e = &root;
        std::size_t end = line.size();
        bool bad = false;
        while (true) {
            const auto dot = end == 0 ? std::string_view::npos : line.rfind('.', end - 1);
            const std::size_t begin = dot == std::string_view::npos ? 0 : dot + 1;
            const std::string_view label = line.substr(begin, end - begin);
            if (label.empty()) {
                bad = true;
                break;
            }
            auto it = e->children.find(label);
            if (it == e->children.end()) it = e->children.emplace(std::string(label), entry{}).first;
            e = &it->second;
            if (dot == std::string_view::npos) break;
            end = dot;
        }
        if (bad) continue;
        if (exception) e->exception = true;
        else e->rule = true;
    }
    root.rule = true;  // the root carries no "?" mark
    std::string body;
    write("root", root, body);
    return body;
}

}  // namespace ads
