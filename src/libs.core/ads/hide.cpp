#include "libs.core/ads/hide.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <spdlog/spdlog.h>

#include "include.core/utility/text/text.hpp"
#include "libs.core/protocol/idna.hpp"

namespace ads::hide {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// `domain` equals `host` or is one of its parent domains, ignoring ASCII case.
bool within(std::string_view host, std::string_view domain) {
    if (domain.empty() || domain.size() > host.size()) return false;
    const std::size_t start = host.size() - domain.size();
    if (start > 0 && host[start - 1] != '.') return false;
    return utility::text::iequals(host.substr(start), domain);
}

}  // namespace

std::uint64_t selector_hash(std::string_view name) {
    std::uint64_t h = 0;
    for (char c : name)
        h = h * 101u + static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<signed char>(c)));
    return h;
}

bool applies(const filter& f, std::string_view host) {
    for (const auto& d : f.excluded)
        if (within(host, d)) return false;
    if (f.included.empty()) return true;
    for (const auto& d : f.included)
        if (within(host, d)) return true;
    return false;
}

loader::loader(std::string id, const std::string& path) : id_(std::move(id)), path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("adb::loader - cannot open file " + path);
}

loader::~loader() {
    if (fd_ >= 0) ::close(fd_);
}

bool loader::read_line(std::string& line) {
    line.clear();
    for (;;) {
        const std::size_t lf = buf_.find('\n', pos_);
        if (lf != std::string::npos) {
            line.append(buf_, pos_, lf - pos_);
            pos_ = lf + 1;
            return true;
        }
        line.append(buf_, pos_, std::string::npos);
        buf_.clear();
        pos_ = 0;
        if (eof_) return !line.empty();
        char chunk[65536];
        ssize_t n;
        do n = ::read(fd_, chunk, sizeof chunk);
        while (n < 0 && errno == EINTR);
        // A read error is not the end of the list: an engine built from part of it would hide less
        // than the list says without anyone noticing.
        if (n < 0) throw std::runtime_error("adb::loader - cannot read file " + path_);
        if (n == 0) {
            eof_ = true;
            return !line.empty();
        }
        buf_.assign(chunk, static_cast<std::size_t>(n));
    }
}

bool loader::next_rule_line(std::string& line) {
    while (read_line(line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() >= 2 &&
            (line.find("##") != std::string::npos || line.find("#@#.") != std::string::npos))
            return true;
    }
    return false;
}

engine1::engine1(loader& l) : list_id_(l.id()) {
    static constexpr std::string_view markers[] = {"###", "##.", "#@##", "#@#."};
    table* tables[] = {&id_rules_, &class_rules_, &id_exceptions_, &class_exceptions_};
    std::string line;
    while (l.next_rule_line(line)) {
        if (line.front() == '!' || line.find("[Adblock") != std::string::npos) continue;
        std::size_t at = std::string::npos;
        int which = -1;
        for (int m = 0; m < 4; ++m) {
            at = line.find(markers[m]);
            if (at != std::string::npos) {
                which = m;
                break;
            }
        }
        if (which < 0) {
            ++skipped_other_;  // a "##" rule with a tag, attribute or other selector
            continue;
        }
        const std::string_view marker = markers[which];
        const std::string_view domains(line.data(), at);
        const std::string_view selector = std::string_view(line).substr(at + marker.size());
        if (selector.find_first_of("*, >+[:~") != std::string_view::npos) {
            ++skipped_compound_;
            continue;
        }
        filter f;
        f.selector.reserve(selector.size());
        for (char c : selector) f.selector.push_back(utility::text::ascii_lower(c));
        f.hash = selector_hash(f.selector);
        std::size_t p = 0;
        while (p <= domains.size()) {
            std::size_t comma = domains.find(',', p);
            if (comma == std::string_view::npos) comma = domains.size();
            std::string_view piece = domains.substr(p, comma - p);
            while (!piece.empty() && is_space(piece.front())) piece.remove_prefix(1);
            while (!piece.empty() && is_space(piece.back())) piece.remove_suffix(1);
            if (!piece.empty()) {
                const bool excluded = piece.front() == '~';
                if (excluded) piece.remove_prefix(1);
                // Hosts are judged as browsers send them (A-labels); a name that does not convert is
                // kept and matches nothing, so it cannot widen the rule.
                std::string name(piece);
                if (!http::host_entry_to_ascii(piece, name)) {
                    spdlog::warn("element hiding entry '{}' of list '{}' is not a valid host name and is skipped", piece,
                                 list_id_);
                    name.assign(piece);
                }
                (excluded ? f.excluded : f.included).push_back(std::move(name));
            }
            p = comma + 1;
        }
        f.rule = line;
        tables[which]->filters.push_back(std::move(f));
    }
    for (table* t : tables) {
        // Stable, so rules of one hash keep the list's order and the earlier line answers first.
        std::stable_sort(t->filters.begin(), t->filters.end(),
                         [](const filter& a, const filter& b) { return a.hash < b.hash; });
        t->filters.shrink_to_fit();
        t->hashes.reserve(t->filters.size());
        for (const auto& f : t->filters) t->hashes.push_back(f.hash);
    }
}

const filter* engine1::find(const table& t, const std::string& name, std::string_view host) {
    if (name.empty() || t.hashes.empty()) return nullptr;
    const std::uint64_t h = selector_hash(name);
    auto it = std::lower_bound(t.hashes.begin(), t.hashes.end(), h);
    for (std::size_t i = static_cast<std::size_t>(it - t.hashes.begin()); i < t.hashes.size() && t.hashes[i] == h; ++i) {
        const filter& f = t.filters[i];
        if (f.selector == name && applies(f, host)) return &f;
    }
    return nullptr;
}

void engine1::check(answer& out, const std::string& host, const flt::htm::element& e) const {
    out.list.clear();
    out.detail.clear();
    const filter* hit = nullptr;
    for (const auto& id : e.ids)
        if ((hit = find(id_rules_, id, host))) break;
    if (!hit)
        for (const auto& c : e.classes)
            if ((hit = find(class_rules_, c, host))) break;
    if (!hit) return;
    for (const auto& id : e.ids)
        if (find(id_exceptions_, id, host)) return;
    for (const auto& c : e.classes)
        if (find(class_exceptions_, c, host)) return;
    out.list = list_id_;
    out.detail.reserve(list_id_.size() + 1 + hit->rule.size());
    out.detail.append(list_id_).append(1, ':').append(hit->rule);
}

}  // namespace ads::hide

namespace adb::hide {

std::shared_ptr<ads::hide::iengine> engine_factory(const adb::urls::list_definition& def) {
    if (def.id.empty()) throw std::runtime_error("adb::hide::engine_factory - id is empty");
    std::error_code ec;
    const auto st = std::filesystem::status(def.path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        throw std::filesystem::filesystem_error("status", def.path, ec);
    if (!std::filesystem::is_regular_file(st)) throw std::runtime_error("adb::hide::engine_factory - db is not a file");
    ads::hide::loader l(def.id, def.path);
    return std::make_shared<ads::hide::engine1>(l);
}

}  // namespace adb::hide
