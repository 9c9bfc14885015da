#include "libs.core/adult/adapter.hpp"
#include "libs.core/adult/phrases.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string_view>

#include <boost/json/value.hpp>

#include "include.core/utility/text/text.hpp"
#include "libs.core/protocol/canonical.hpp"
#include "libs.core/protocol/target.hpp"

namespace adult::adapter {

namespace {

using utility::text::istarts_with;

bool has_scheme(std::string_view url) {
    return istarts_with(url, "http://") || istarts_with(url, "https://") || istarts_with(url, "ftp://");
}

std::string trim(std::string_view s) {
    const char* ws = " \t\r\n\v\f";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

void load_patterns(const boost::json::value& v, std::set<std::string>& out) {
    for (const boost::json::value& item : v.as_array()) {
        const boost::json::string& s = item.as_string();
        if (s.empty()) continue;
        std::string t = trim(std::string_view(s.data(), s.size()));
        // A pattern of white space alone would match every host or target: it is not stored.
        if (!t.empty()) out.insert(std::move(t));
    }
}

bool host_matches(const std::string& host, const std::string& pattern) {
    if (pattern.empty()) return true;
    for (auto pos = host.find(pattern); pos != std::string::npos; pos = host.find(pattern, pos + 1)) {
        const auto end = pos + pattern.size();
        const bool left = pos == 0 || host[pos - 1] == '.' || pattern.front() == '.';
        const bool right = end == host.size() || host[end] == '.' || pattern.back() == '.';
        if (left && right) return true;
    }
    return false;
}

std::vector<std::string_view> split_params(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto amp = text.find('&');
        const std::string_view part = text.substr(0, amp);
        if (!part.empty()) out.push_back(part);
        if (amp == std::string_view::npos) break;
        text.remove_prefix(amp + 1);
    }
    return out;
}

// The names of the pairs a query text sets ("&safe=active&x" sets "safe" and "x").
std::vector<std::string_view> pair_names(std::string_view text) {
    std::vector<std::string_view> names;
    for (const std::string_view pair : split_params(text)) names.push_back(pair.substr(0, pair.find('=')));
    return names;
}

// The URL with its target normalised, the fragment dropped, every pair of the query whose name the
// append text sets removed, and the append text added once: the browser's own copy ("safe=off") or a
// second copy after it cannot switch the setting off.
std::string forced_url(std::string_view url, std::string_view append) {
    std::string_view prefix, target = url;
    if (has_scheme(url)) {
        const auto end = url.find_first_of("/?#", url.find("://") + 3);
        prefix = url.substr(0, end);
        target = end == std::string_view::npos ? std::string_view() : url.substr(end);
    }
    target = target.substr(0, target.find('#'));
    std::string normalised = http::normalised_target(target.empty() || target.front() != '/' ? "/" + std::string(target)
                                                                                         : std::string(target));
    const auto q = normalised.find('?');
    const std::string_view path = std::string_view(normalised).substr(0, q);
    const std::string_view query = q == std::string::npos ? std::string_view() : std::string_view(normalised).substr(q + 1);
    while (!append.empty() && (append.front() == '?' || append.front() == '&')) append.remove_prefix(1);
    const auto forced = pair_names(append);
    std::string out(prefix);
    out.append(path);
    char separator = '?';
    for (const std::string_view pair : split_params(query)) {
        const auto name = pair.substr(0, pair.find('='));
        if (std::find(forced.begin(), forced.end(), name) != forced.end()) continue;
        out.push_back(separator);
        out.append(pair);
        separator = '&';
    }
    if (!append.empty()) {
        out.push_back(separator);
        out.append(append);
    }
    return out;
}

}  // namespace

std::string read_file(const std::string& path) { return adult::phrases::detail::read_text_file(path, "adult::adapter"); }

bool load_element(const boost::json::value& value, element& out) {
    const boost::json::object& obj = value.as_object();
    const boost::json::string& name = obj.at("name").as_string();
    out.name.assign(name.data(), name.size());
    out.host.clear();
    out.query.clear();
    load_patterns(obj.at("host"), out.host);
    load_patterns(obj.at("query"), out.query);
    const boost::json::string& append = obj.at("append").as_string();
    out.append.assign(append.data(), append.size());
    return !out.host.empty() && !out.query.empty() && !out.append.empty();
}

loader::loader(const std::set<std::string>& files) {
    for (const std::string& path : files)
        for (const boost::json::value& item : adult::phrases::detail::read_array(path, "adult::adapter")) {
            element e;
            if (load_element(item, e)) elements_.push_back(std::move(e));
        }
}

void loader::take_elements(std::vector<element>& out) { out.swap(elements_); }

engine::engine(std::string name, std::vector<element> elements)
    : name_(std::move(name)), elements_(std::move(elements)) {}

std::string make_absolute(const std::string& host, const std::string& url) {
    if (has_scheme(url)) return url;
    std::string joined = host + url;
    if (has_scheme(joined)) return joined;
    return "http://" + joined;
}

bool match_element(const element& e, const std::string& host, const std::string& target) {
    bool host_ok = false;
    for (const std::string& h : e.host)
        if (host_matches(host, h)) { host_ok = true; break; }
    if (!host_ok) return false;
    for (const std::string& q : e.query)
        if (q.empty() || target.find(q) != std::string::npos) return true;
    return false;
}

adaptation engine::adapt(const std::string& host, std::string& url) const {
    if (host.empty() || url.empty()) return {};
    http::uri parsed;
    if (!http::uri_factory::parse(make_absolute(host, url), parsed)) return {};
    std::string target = parsed.path;
    if (!parsed.query.empty()) target += "?" + parsed.query;
    for (const element& e : elements_) {
        if (!match_element(e, host, target)) continue;
        url = forced_url(url, e.append);
        return {e.name, name_};
    }
    return {};
}

std::shared_ptr<iloader> loader_factory(const std::set<std::string>& files) {
    return std::make_shared<loader>(files);
}

std::shared_ptr<iengine> engine_factory(const std::string& name, const std::vector<element>& elements) {
    return std::make_shared<engine>(name, elements);
}

}  // namespace adult::adapter
