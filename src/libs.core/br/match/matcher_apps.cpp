#include "libs.core/br/match/matcher_apps.hpp"

#include <stdexcept>

#include "include.core/utility/text/text.hpp"

namespace match {

namespace {

using utility::text::to_lower;

}  // namespace

void matcher_apps::add(std::string_view spec, value_type value) {
    const auto slash = spec.find('/');
    if (slash == std::string_view::npos) {
        by_app_.emplace(to_lower(spec), value);
        return;
    }
    if (spec.find('/', slash + 1) != std::string_view::npos)
        throw std::runtime_error("match::matcher_apps - app spec is incorrect, must be list/app");
    const auto list = spec.substr(0, slash);
    const auto app = spec.substr(slash + 1);
    if (list.empty() || app.empty())
        throw std::runtime_error("match::matcher_apps - either app or list is empty in spec");
    if (list == "*")
        by_app_.emplace(to_lower(app), value);
    else if (app == "*")
        by_list_.emplace(to_lower(list), value);
    else
        exact_.emplace(to_lower(spec), value);
}

bool matcher_apps::find_in(const map& m, std::string_view key, value_type& value) {
    if (m.empty()) return false;
    const auto it = m.find(key);
    if (it == m.end()) return false;
    value = it->second;
    return true;
}

bool matcher_apps::find(std::string_view app, value_type& value, std::string* description) const {
    if (app.empty() || empty()) return false;
    const utility::text::lowered l(app);
    const auto text = l.text();
    auto found = [&](const char* kind, std::size_t from, std::size_t size) {
        if (description) *description = std::string(kind) + " " + std::string(app.substr(from, size));
        return true;
    };
    if (find_in(exact_, text, value)) return found("exact", 0, app.size());
    const auto slash = text.find('/');
    if (slash == std::string_view::npos)
        return find_in(by_app_, text, value) && found("exact old style", 0, app.size());
    if (text.find('/', slash + 1) != std::string_view::npos) return false;
    if (find_in(by_list_, text.substr(0, slash), value)) return found("anyapp", 0, slash);
    return find_in(by_app_, text.substr(slash + 1), value) && found("anylist", slash + 1, app.npos);
}

}  // namespace match
