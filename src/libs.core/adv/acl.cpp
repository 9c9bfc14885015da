#include "libs.core/adv/acl.hpp"

#include <stdexcept>

#include <boost/lexical_cast.hpp>
#include <re2/re2.h>
#include <re2/set.h>
#include <spdlog/spdlog.h>

#include "include.core/utility/text/text.hpp"
#include "libs.core/adv/ip_acl.hpp"
#include "libs.core/adv/lines.hpp"
#include "libs.core/adv/pattern_options.hpp"
#include "libs.core/protocol/canonical.hpp"
#include "libs.core/protocol/idna.hpp"

namespace adv {

acl::~acl() = default;

bool acl::match(const std::shared_ptr<br::request>& request, const std::shared_ptr<br::response>& response,
                const context& ctx) const {
    transaction t(request, response, ctx);
    return holds(t);
}

numeric_acl::numeric_acl(std::string name, const tokens& values) : acl(std::move(name)) {
    for (const auto& token : values) acls::numeric_acl_factory::create(token, this->values, ranges);
}

bool numeric_acl::contains(std::uint32_t n) const {
    if (values.count(n)) return true;
    for (const auto& [from, to] : ranges)
        if (from <= n && n <= to) return true;
    return false;
}

bool port::holds(transaction& t) const {
    const auto n = t.port();
    return n && contains(*n);
}

bool http_status::holds(transaction& t) const {
    return t.response() && contains(static_cast<std::uint32_t>(t.response()->code));
}

dstdomain::dstdomain(std::string name, const tokens& values) : acl(std::move(name)) {
    for (const auto& token : values) {
        // Browsers send a name with non-ASCII letters as its A-labels.
        std::string ascii;
        if (http::host_entry_to_ascii(token, ascii))
            domains.add(ascii, token);
        else
            spdlog::warn("acl dstdomain entry '{}' of the advanced rules in policies.json is not a valid host name and is "
                         "skipped",
                         token);
    }
}

bool dstdomain::holds(transaction& t) const {
    const auto host = t.host();
    return !host.empty() && domains.find(host) != nullptr;
}

method::method(std::string name, const tokens& values) : acl(std::move(name)) {
    for (auto token : values) {
        utility::text::ascii_lower_in_place(token);
        methods.insert(std::move(token));
    }
}

bool method::holds(transaction& t) const {
    const auto m = t.method();
    return methods.find(m) != methods.end();
}

struct pattern_set::compiled {
    std::vector<std::unique_ptr<const RE2>> each;
    std::unique_ptr<RE2::Set> set;  // several patterns in one pass; null for one, or when they do not combine
};


RE2::Options pattern_options() {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_case_sensitive(true);
    o.set_log_errors(false);
    return o;
}

pattern_set::pattern_set(const tokens& values) : sources_(values) {
    auto c = std::make_unique<compiled>();
    const auto options = pattern_options();
    for (const auto& token : values) {
        auto re = std::make_unique<const RE2>(token, options);
        if (!re->ok())
            throw std::runtime_error("acls::factory::create - invalid regular expression \"" + token + "\": " + re->error());
        c->each.push_back(std::move(re));
    }
    if (c->each.size() > 1) {
        auto set = std::make_unique<RE2::Set>(options, RE2::ANCHOR_BOTH);
        bool ok = true;
        for (const auto& token : values) ok = ok && set->Add(token, nullptr) >= 0;
        if (ok && set->Compile()) c->set = std::move(set);
    }
    compiled_ = std::move(c);
}

pattern_set::~pattern_set() = default;
pattern_set::pattern_set(pattern_set&&) noexcept = default;
pattern_set& pattern_set::operator=(pattern_set&&) noexcept = default;

std::size_t pattern_set::size() const { return compiled_->each.size(); }

bool pattern_set::match_each(std::string_view subject) const {
    for (const auto& re : compiled_->each)
        if (RE2::FullMatch(subject, *re)) return true;
    return false;
}

bool pattern_set::match(std::string_view subject) const {
    const auto& c = *compiled_;
    if (!c.set) return match_each(subject);
    RE2::Set::ErrorInfo info{};
    if (c.set->Match(subject, nullptr, &info)) return true;
    // The combined automaton gives up when its memory runs out; one by one gives the same answer.
    return info.kind != RE2::Set::kNoError && match_each(subject);
}

}  // namespace adv

namespace acls {

namespace {

std::uint32_t number(std::string_view text) { return boost::lexical_cast<std::uint32_t>(std::string(text)); }

// URL patterns are matched against the canonical URL: each is put in its form (case-sensitive, as acl
// patterns are), and one that no canonical URL can match is reported, as it stays a rule that never
// holds.
adv::tokens canonical_url_patterns(std::string_view line, const adv::tokens& values) {
    adv::tokens out;
    out.reserve(values.size());
    for (const auto& value : values) {
        auto c = http::canonical_rule_text(value, http::rule_syntax::regex, true);
        if (!c.dead.empty())
            spdlog::warn("acl url_regex pattern '{}' of the advanced rules in policies.json (line '{}') can never match a "
                         "request: {}",
                         value, line, c.dead);
        out.push_back(std::move(c.text));
    }
    return out;
}

}  // namespace

void numeric_acl_factory::create(std::string_view token, std::set<std::uint32_t>& values,
                                 std::set<adv::numeric_acl::range>& ranges) {
    if (!token.empty() && token.front() == '-') {
        ranges.emplace(0, number(token.substr(1)));
        return;
    }
    if (!token.empty() && token.back() == '-') {
        ranges.emplace(number(token.substr(0, token.size() - 1)), 4294967295u);
        return;
    }
    const auto dash = token.find('-');
    if (dash == std::string_view::npos) {
        values.insert(number(token));
        return;
    }
    // A run of dashes is one separator; anything but two parts is refused.
    const auto rest = token.find_first_not_of('-', dash);
    const auto second = token.substr(rest);
    if (second.find('-') != std::string_view::npos)
        throw std::runtime_error("acls::numeric_acl_factory::create - cannot parse acl value:" + std::string(token));
    ranges.emplace(number(token.substr(0, dash)), number(second));
}

std::shared_ptr<adv::acl> factory::create(std::string_view line) {
    const auto words = adv::split_blanks(line);
    if (words.size() < 4)
        throw std::runtime_error("acls::factory::create - cannot parse incomplete acl line:" + std::string(line));
    if (words[0] != "acl")
        throw std::runtime_error("acls::factory::create - first element of acl line must be 'acl':" + std::string(line));
    std::string name(words[1]);
    const std::string_view type = words[2];
    const adv::tokens values(words.begin() + 3, words.end());

    if (type == "src") return std::make_shared<adv::src>(std::move(name), values);
    if (type == "dst") return std::make_shared<adv::dst>(std::move(name), values);
    if (type == "dstdomain") return std::make_shared<adv::dstdomain>(std::move(name), values);
    if (type == "dstdom_regex") return std::make_shared<adv::dstdom_regex>(std::move(name), values);
    if (type == "url_regex") return std::make_shared<adv::url>(std::move(name), canonical_url_patterns(line, values));
    if (type == "referer" || type == "referer_regex") return std::make_shared<adv::referer>(std::move(name), values);
    if (type == "browser") return std::make_shared<adv::browser>(std::move(name), values);
    if (type == "method") return std::make_shared<adv::method>(std::move(name), values);
    if (type == "port") return std::make_shared<adv::port>(std::move(name), values);
    if (type == "http_status") return std::make_shared<adv::http_status>(std::move(name), values);
    if (type == "req_mime_type") return std::make_shared<adv::req_mime_type>(std::move(name), values);
    if (type == "rep_mime_type") return std::make_shared<adv::rep_mime_type>(std::move(name), values);
    throw std::runtime_error("acls::factory::create - unknown type of acl in line:" + std::string(line));
}

}  // namespace acls
