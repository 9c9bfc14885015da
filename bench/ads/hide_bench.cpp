// Microseconds per element check against the hiding kernel built from EasyList, over the div and
// span elements of the HTML pages under /usr/share/doc. One thread; the lookup takes no lock.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "bench/ads/bench_common.hpp"
#include "libs.core/ads/kernel.hpp"

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

void split_into(const std::string& value, std::vector<std::string>& out) {
    std::string cur;
    for (char c : value) {
        if (space(c)) {
            if (!cur.empty()) out.push_back(std::move(cur));
            cur.clear();
        } else {
            cur.push_back(lower(c));
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
}

// The div and span start tags of one page, with their ids and classes as the page adapter gives them.
void elements_of(const std::string& html, std::vector<flt::htm::element>& out) {
    std::size_t p = 0;
    while ((p = html.find('<', p)) != std::string::npos) {
        ++p;
        std::size_t n = p;
        while (n < html.size() && std::isalpha(static_cast<unsigned char>(html[n]))) ++n;
        std::string tag;
        for (std::size_t i = p; i < n; ++i) tag.push_back(lower(html[i]));
        if (tag != "div" && tag != "span") continue;
        flt::htm::element e;
        e.tag = tag;
        std::size_t i = n;
        while (i < html.size() && html[i] != '>') {
            while (i < html.size() && (space(html[i]) || html[i] == '/')) ++i;
            std::size_t ns = i;
            while (i < html.size() && !space(html[i]) && html[i] != '=' && html[i] != '>') ++i;
            std::string name;
            for (std::size_t k = ns; k < i; ++k) name.push_back(lower(html[k]));
            std::string value;
            if (i < html.size() && html[i] == '=') {
                ++i;
                if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
                    const char q = html[i++];
                    const std::size_t vs = i;
                    while (i < html.size() && html[i] != q) ++i;
                    value = html.substr(vs, i - vs);
                    if (i < html.size()) ++i;
                } else {
                    const std::size_t vs = i;
                    while (i < html.size() && !space(html[i]) && html[i] != '>') ++i;
                    value = html.substr(vs, i - vs);
                }
            }
            if (name == "id") split_into(value, e.ids);
            if (name == "class") split_into(value, e.classes);
            if (name.empty() && i < html.size() && html[i] != '>') ++i;
        }
        out.push_back(std::move(e));
        p = i;
    }
}

}  // namespace

int main() {
    const std::string list = bench_ads::testdata("adblock/easylist/easylist.txt");
    if (!std::filesystem::exists(list)) {
        std::printf("bench_ads_hide: skipped, shared test data not found\n");
        return 0;
    }
    std::vector<flt::htm::element> elements;
    std::size_t pages = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator("/usr/share/doc", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const auto ext = it->path().extension().string();
        if ((ext != ".html" && ext != ".htm") || !it->is_regular_file()) continue;
        elements_of(bench_ads::read_file(it->path().string()), elements);
        ++pages;
    }
    if (elements.empty()) {
        std::printf("bench_ads_hide: skipped, no div or span elements in HTML under /usr/share/doc\n");
        return 0;
    }
    const std::size_t named = static_cast<std::size_t>(std::count_if(
        elements.begin(), elements.end(), [](const auto& e) { return !e.ids.empty() || !e.classes.empty(); }));

    auto t0 = std::chrono::steady_clock::now();
    auto kernel = ads::hide::kernel_factory({{"easylist", list}});
    const double build = bench_ads::seconds_since(t0);
    const std::set<std::string> enabled = {"easylist"};
    // Generic hosts, and hosts named by domain rules so that the domain tests run too.
    const std::vector<std::string> hosts = {"www.debian.example", "news.example.com", "www.youtube.com",
                                            "www.reddit.com", "www.google.com"};

    ads::hide::answer a;
    std::size_t hidden = 0;
    for (const auto& e : elements) {  // warm-up, and the count of hidden elements
        kernel->check(a, hosts[0], e, enabled);
        hidden += !a.list.empty();
    }
    constexpr int rounds = 20;
    t0 = std::chrono::steady_clock::now();
    std::size_t checks = 0;
    for (int r = 0; r < rounds; ++r) {
        const std::string& host = hosts[static_cast<std::size_t>(r) % hosts.size()];
        for (const auto& e : elements) {
            kernel->check(a, host, e, enabled);
            ++checks;
        }
    }
    const double all = bench_ads::seconds_since(t0);
    std::vector<flt::htm::element> with_names;
    for (const auto& e : elements)
        if (!e.ids.empty() || !e.classes.empty()) with_names.push_back(e);
    t0 = std::chrono::steady_clock::now();
    std::size_t named_checks = 0;
    for (int r = 0; r < rounds; ++r) {
        const std::string& host = hosts[static_cast<std::size_t>(r) % hosts.size()];
        for (const auto& e : with_names) {
            kernel->check(a, host, e, enabled);
            ++named_checks;
        }
    }
    const double named_time = bench_ads::seconds_since(t0);
    std::printf("bench_ads_hide: %zu pages, %zu div/span elements (%zu with id or class), %zu hidden on %s\n",
                pages, elements.size(), named, hidden, hosts[0].c_str());
    std::printf("bench_ads_hide: kernel from EasyList built in %.1f ms\n", build * 1e3);
    std::printf("bench_ads_hide: all div/span: %.4f us per element check (%zu checks)\n", all * 1e6 / checks, checks);
    if (named_checks)
        std::printf("bench_ads_hide: with id or class: %.4f us per element check (%zu checks); target <= 0.5 us\n",
                    named_time * 1e6 / named_checks, named_checks);
    std::printf("bench_ads_hide: no peer is named for element checks; ours only\n");
    return 0;
}
