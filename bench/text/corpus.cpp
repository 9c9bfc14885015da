#include "bench/text/corpus.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace bench {

std::vector<std::string> doc_pages() {
    namespace fs = std::filesystem;
    std::vector<std::string> pages;
    std::error_code ec;
    for (fs::recursive_directory_iterator it("/usr/share/doc", fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        const auto ext = it->path().extension().string();
        if ((ext != ".html" && ext != ".htm") || !it->is_regular_file(ec)) continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        if (s.str().size() > 0) pages.push_back(s.str());
    }
    std::sort(pages.begin(), pages.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    return pages;
}

std::string html_body(std::size_t size) {
    const auto pages = doc_pages();
    std::string body;
    if (pages.empty()) {
        while (body.size() < size)
            body += "<div class=\"item\"><a href=\"/x?a=1&amp;b=2\">link text</a> some words of text</div>\n";
    }
    while (body.size() < size)
        for (const auto& p : pages) {
            body += p;
            if (body.size() >= size) break;
        }
    body.resize(size);
    return body;
}

}  // namespace bench
