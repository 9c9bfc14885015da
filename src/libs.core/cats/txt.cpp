#include "libs.core/cats/txt.hpp"

#include <array>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <spdlog/spdlog.h>

#include "include.core/utility/text/text.hpp"
#include "libs.core/protocol/idna.hpp"

namespace fs = std::filesystem;

namespace cats::txt {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// A line without its comment and surrounding blanks.
std::string_view cleaned(std::string_view line) {
    if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && is_blank(line.back())) line.remove_suffix(1);
    return line;
}

// Reads the file's lines, comments cut and blanks trimmed, empty ones left out.
template <typename Take>
void read_lines(const std::string& path, const char* who, Take take) {
    std::error_code ec;
    // A folder or a FIFO opens but is no list.
    std::ifstream in;
    if (fs::is_regular_file(path, ec)) in.open(path, std::ios::binary);
    if (!in.is_open()) throw std::runtime_error(std::string(who) + " - can not open file: " + path);
    std::string line;
    while (std::getline(in, line)) {
        const auto text = cleaned(line);
        if (!text.empty()) take(text);
    }
}

constexpr std::array<std::string_view, 8> ignored_addresses{
    "127.0.0.1", "255.255.255.255", "::1", "fe80::1", "ff00::0", "ff02::1", "ff02::2", "ff02::3"};
constexpr std::array<std::string_view, 12> ignored_names{
    "localhost",    "localhost.localdomain", "local",           "broadcasthost", "ip6-localhost", "ip6-loopback",
    "ip6-localnet", "ip6-mcastprefix",       "ip6-allnodes",    "ip6-allrouters", "ip6-allhosts", "0.0.0.0"};

// The entry as browsers send the name (A-labels); false, with a warning naming it and its file, for
// an entry that does not convert: one odd line must not stop a list from loading.
bool ascii_entry(std::string_view text, const std::string& path, std::string& out) {
    if (http::host_entry_to_ascii(text, out)) return true;
    spdlog::warn("custom list entry '{}' in {} is not a valid host name and is skipped", text, path);
    return false;
}

template <std::size_t N>
bool among(const std::array<std::string_view, N>& set, std::string_view s) {
    for (const auto& x : set)
        if (x == s) return true;
    return false;
}

}  // namespace

match searcher::search(std::string_view name) const {
    const auto it = entries_.find(name);
    if (it == entries_.end()) return {};
    return {list_, *it};
}

domains_searcher::domains_searcher(const std::string& list, const std::string& path) : searcher(list) {
    read_lines(path, "cats::txt::domains_searcher", [&](std::string_view text) {
        std::string entry;
        if (ascii_entry(text, path, entry)) entries_.insert(std::move(entry));
    });
}

hosts_searcher::hosts_searcher(const std::string& list, const std::string& path) : searcher(list) {
    read_lines(path, "cats::txt::hosts_searcher", [&](std::string_view text) {
        // Exactly "<address> <name>", one space between them.
        const auto space = text.find(' ');
        if (space == std::string_view::npos || text.find(' ', space + 1) != std::string_view::npos) return;
        const auto address = text.substr(0, space);
        std::string name;
        if (!ascii_entry(text.substr(space + 1), path, name)) return;
        if (among(ignored_addresses, address) || among(ignored_names, name)) return;
        entries_.insert(std::move(name));
    });
}

std::vector<std::string_view> domain_candidates(std::string_view host) {
    std::vector<std::string_view> out{host};
    for (;;) {
        const auto dot = host.find('.');
        if (dot == std::string_view::npos) break;
        host = host.substr(dot + 1);
        if (host.empty() || host.find('.') == std::string_view::npos) break;
        out.push_back(host);
    }
    return out;
}

engine::engine(const std::set<list_file>& files) {
    for (const auto& file : files) {
        std::error_code ec;
        const bool present = fs::exists(file.path, ec);
        if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
            throw fs::filesystem_error("exists", file.path, ec);
        if (!present) continue;  // a list not downloaded yet is left out
        const std::string list = fs::path(file.path).parent_path().filename().string();
        if (file.format == 1)
            searchers_.push_back(std::make_shared<domains_searcher>(list, file.path));
        else if (file.format == 2)
            searchers_.push_back(std::make_shared<hosts_searcher>(list, file.path));
        else
            throw std::runtime_error("cats::txt::engine - format of file is uknown; " + std::to_string(file.format) +
                                     " " + file.path);
    }
}

match engine::search(std::string_view host) const {
    const auto candidates = domain_candidates(host);
    for (const auto& s : searchers_) {
        if (s->list().empty()) continue;  // a hit there could name no list
        for (const auto& name : candidates)
            if (auto m = s->search(name); !m.list.empty()) return m;
    }
    return {};
}

match engine::search(std::string_view host, const std::set<std::string>& lists) const {
    const auto candidates = domain_candidates(host);
    for (const auto& s : searchers_) {
        if (s->list().empty() || !lists.contains(s->list())) continue;
        for (const auto& name : candidates)
            if (auto m = s->search(name); !m.list.empty()) return m;
    }
    return {};
}

kernel::kernel(std::shared_ptr<engine> e) : engine_(std::move(e)) {
    if (!engine_) throw std::runtime_error("cats::txt::kernel - engine is null");
}

namespace {

search_result to_result(match m) {
    search_result r;
    r.found = !m.list.empty();
    r.list = std::move(m.list);
    r.entry = std::move(m.entry);
    return r;
}

}  // namespace

search_result kernel::search(std::string_view host) const {
    return to_result(engine_->search(utility::text::to_lower(host)));
}

search_result kernel::search(std::string_view host, const std::set<std::string>& lists) const {
    return to_result(engine_->search(utility::text::to_lower(host), lists));
}

std::shared_ptr<engine> engine_factory(const std::set<list_file>& files) { return std::make_shared<engine>(files); }

std::shared_ptr<ikernel> kernel_factory(const std::set<list_file>& files) {
    return std::make_shared<kernel>(engine_factory(files));
}

}  // namespace cats::txt
