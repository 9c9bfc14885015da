#include "libs.core/app/domain_set.hpp"

#include "include.core/utility/text/text.hpp"

namespace app {

void domain_set::add(std::string_view pattern, std::string_view value) {
    std::string key(pattern);
    utility::text::ascii_lower_in_place(key);
    if (key.empty()) return;
    if (key.front() == '.') {
        if (key.size() > 1) suffixes_.try_emplace(key, value);
        const std::string_view rest = std::string_view(key).substr(1);
        if (rest.find('.') != std::string_view::npos) exact_.try_emplace(std::string(rest), value);
        return;
    }
    exact_.try_emplace(std::move(key), value);
}

const domain_set::entry* domain_set::find_lower(std::string_view host) const {
    if (host.empty()) return nullptr;
    if (const auto it = exact_.find(host); it != exact_.end()) return &*it;
    if (suffixes_.empty()) return nullptr;
    // Shortest first: from the last "." towards the front, ending after a "." at position 0 or 1.
    std::size_t end = host.size();
    while (end > 0) {
        const auto dot = host.rfind('.', end - 1);
        if (dot == std::string_view::npos) break;
        if (const auto it = suffixes_.find(host.substr(dot)); it != suffixes_.end()) return &*it;
        if (dot < 2) break;
        end = dot;
    }
    return nullptr;
}

const domain_set::entry* domain_set::find(std::string_view host) const {
    // Host names are short: lower-case on the stack, on the heap only for the rare long one.
    const utility::text::lowered lower(host);
    return find_lower(lower.text());
}

domain_set::result domain_set::match(std::string_view host) const {
    result r;
    if (const entry* e = find(host)) {
        r.found = true;
        r.pattern = e->first;
        r.value = e->second;
    }
    return r;
}

}  // namespace app
