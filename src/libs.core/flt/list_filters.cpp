#include "libs.core/flt/list_filters.hpp"

#include <stdexcept>

#include "libs.core/ads/kernel.hpp"
#include "libs.core/blacklist/blacklist.hpp"
#include "libs.core/flt/engines.hpp"
#include "libs.core/protocol/target.hpp"

namespace flt {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}


}  // namespace

namespace blt {

std::string canonical_form(std::string_view url) {
    const auto sep = url.find("://");
    if (sep == std::string_view::npos) return {};
    const auto end = url.find_first_of("/?#", sep + 3);
    const std::string_view authority = url.substr(sep + 3, end == std::string_view::npos ? url.npos : end - sep - 3);
    std::string out;
    out.reserve(url.size());
    for (char c : url.substr(0, sep)) out += lower(c);
    out += "://";
    // The user part is not the host: it keeps its letters.
    const auto at = authority.rfind('@');
    const std::size_t host_from = at == std::string_view::npos ? 0 : at + 1;
    out.append(authority.substr(0, host_from));
    std::string host;
    for (char c : authority.substr(host_from)) host += lower(c);
    const std::string_view scheme = std::string_view(out).substr(0, sep);
    const std::string_view default_port = scheme == "http" ? ":80" : scheme == "https" ? ":443" : "";
    if (!default_port.empty() && host.ends_with(default_port) && host.find(']') != host.size() - 1)
        host.resize(host.size() - default_port.size());
    out += host;
    if (end != std::string_view::npos) out.append(url.substr(end));
    if (out == url) return {};
    return out;
}

filter0::filter0(std::int32_t type, rule on) : request_filter<filter0>(on), type_(type) {}

verdict filter0::do_check_request(const std::shared_ptr<flt::engines>& engines, const scan_context& context,
                                  const std::shared_ptr<br::request>& request) const {
    if (!context.allows(static_cast<std::uint32_t>(type_))) return empty_verdict();
    const auto& engine = type_ == filter_iwf ? engines->iwf : engines->ctiru;
    if (!engine) return empty_verdict();
    std::string url = http::get_full_url(request);
    if (url.empty()) return empty_verdict();
    auto found = engine->match(url);
    if (!found.found) {
        // The lists hold URLs as browsers write them; "HTTP://Host:80/" is the same page.
        const std::string second = canonical_form(url);
        if (second.empty()) return empty_verdict();
        found = engine->match(second);
        if (!found.found) return empty_verdict();
    }
    return block_verdict(static_cast<std::uint32_t>(type_), std::move(url), std::move(found.digest));
}

std::shared_ptr<filter0> factory(std::int32_t type, rule on) {
    if (type != filter_iwf && type != filter_ctiru)
        throw std::runtime_error("flt::blt::factory - wrong filter type " + std::to_string(type));
    return std::make_shared<filter0>(type, on);
}

}  // namespace blt

namespace urlb {

ads::block::request request_info(const std::shared_ptr<br::request>& request) {
    ads::block::request r;
    r.url = http::get_full_url(request);
    r.host = http::get_host(request);
    request->headers.get("Referer", r.referer);
    // "about:blank" has no host: made absolute with "http://" it would name the host "about".
    if (!r.referer.empty() && !http::is_absolute_url(r.referer) && !iequals(r.referer.substr(0, 6), "about:"))
        r.referer.insert(0, "http://");
    request->headers.get("Accept", r.accept);
    std::string with;
    r.xmlhttprequest = request->headers.get("X-Requested-With", with) && iequals(with, "XMLHttpRequest");
    return r;
}

filter0::filter0(std::int32_t type, const rule& lists)
    : request_filter<filter0>(!lists.empty()), lists_(lists), type_(type) {}

verdict filter0::do_check_request(const std::shared_ptr<flt::engines>& engines, const scan_context& context,
                                  const std::shared_ptr<br::request>& request) const {
    if (!context.allows(static_cast<std::uint32_t>(type_))) return empty_verdict();
    const auto& kernel = type_ == filter_ads ? engines->adblock : engines->privacy;
    if (!kernel) return empty_verdict();
    ads::block::result found;
    kernel->check(found, request_info(request), lists_);
    if (found.list_id.empty()) return empty_verdict();
    return block_verdict(static_cast<std::uint32_t>(type_), std::move(found.list_id), std::move(found.detail));
}

std::shared_ptr<filter0> factory(std::int32_t type, const rule& lists) {
    if (type != filter_ads && type != filter_prv)
        throw std::runtime_error("flt::urlb::factory - wrong filter type " + std::to_string(type));
    return std::make_shared<filter0>(type, lists);
}

}  // namespace urlb

}  // namespace flt
