#pragma once
// Real page text for tests and benchmarks: the HTML pages of the installed package documentation
// (/usr/share/doc), with tags removed, in a fixed file order, repeated up to the size asked for.
// Empty when the machine has no such pages; callers skip then.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace bench {

inline std::string page_text(std::size_t size, bool lower = true) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it("/usr/share/doc", ec), end; !ec && it != end;
         it.increment(ec)) {
        const auto& p = it->path();
        if ((p.extension() == ".html" || p.extension() == ".htm") && it->is_regular_file(ec)) files.push_back(p);
    }
    std::sort(files.begin(), files.end());
    std::string text;
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        const std::string html{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        bool tag = false;
        for (const char c : html) {
            if (c == '<') { tag = true; continue; }
            if (c == '>') { tag = false; text.push_back(' '); continue; }
            if (tag) continue;
            char d = c;
            if (d == '\n' || d == '\r' || d == '\t') d = ' ';
            if (lower && d >= 'A' && d <= 'Z') d = static_cast<char>(d - 'A' + 'a');
            if (d == ' ' && !text.empty() && text.back() == ' ') continue;
            text.push_back(d);
        }
    }
    if (text.empty()) return text;
    std::string out;
    out.reserve(size);
    while (out.size() < size) out.append(text, 0, std::min(text.size(), size - out.size()));
    return out;
}

// Distinct words (runs of letters, at least `min_len` bytes) of a text, in first-seen order.
inline std::vector<std::string> words_of(const std::string& text, std::size_t count, std::size_t min_len = 3) {
    std::vector<std::string> out;
    std::vector<std::string> seen_sorted;
    std::string w;
    auto flush = [&] {
        if (w.size() >= min_len) {
            auto it = std::lower_bound(seen_sorted.begin(), seen_sorted.end(), w);
            if (it == seen_sorted.end() || *it != w) {
                seen_sorted.insert(it, w);
                out.push_back(w);
            }
        }
        w.clear();
    };
    for (const char c : text) {
        if (out.size() >= count) break;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) w.push_back(c);
        else flush();
    }
    flush();
    if (out.size() > count) out.resize(count);
    return out;
}

}  // namespace bench
