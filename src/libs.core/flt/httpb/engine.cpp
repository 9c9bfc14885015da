#include "libs.core/flt/httpb/engine.hpp"

#include <spdlog/spdlog.h>

#include "libs.core/protocol/idna.hpp"

#include "include.core/utility/ip/ip.hpp"
#include "include.core/utility/text/text.hpp"
#include "libs.core/app/domain_set.hpp"
#include "libs.core/flt/httpb/addresses.hpp"
#include "libs.core/flt/httpb/patterns.hpp"

namespace httpb {

namespace {

class engine final : public iengine {
public:
    explicit engine(const flt::proto::rule& rule)
        : domain_regexes_(rule.domains_regex, true),
          url_regexes_(rule.urls, false),
          agent_regexes_(rule.useragents, false),
          exact_v4_(rule.ips_v4),
          exact_v6_(rule.ips_v6),
          ranges_v4_(rule.ranges_v4),
          ranges_v6_(rule.ranges_v6),
          subnets_v4_(rule.subnets_v4),
          subnets_v6_(rule.subnets_v6) {
        for (const auto& [name, text] : rule.domains) {
            // Browsers send a name with non-ASCII letters as its A-labels.
            std::string ascii;
            if (http::host_entry_to_ascii(name, ascii))
                domains_.add(ascii, text);
            else
                spdlog::warn("block_domains entry '{}' in policies.json is not a valid host name and is skipped", name);
        }
        reads_.names = !rule.domains.empty() || !rule.domains_regex.empty();
        reads_.urls = !rule.urls.empty();
        reads_.agents = !rule.useragents.empty();
        reads_.addresses = !rule.ips_v4.empty() || !rule.ips_v6.empty() || !rule.ranges_v4.empty() ||
                           !rule.ranges_v6.empty() || !rule.subnets_v4.empty() || !rule.subnets_v6.empty();
    }

    reads looks_at() const override { return reads_; }

    std::string match(const query& q) const override {
        if (reads_.names && !q.host.empty()) {
            const auto host = utility::text::ascii_lower(q.host);
            if (const auto* e = domains_.find(host); e && !e->second.empty()) return e->second;
            if (const auto h = domain_regexes_.find(host); answers(h)) return std::string(h.text);
        }
        if (!q.url.empty())
            if (const auto h = url_regexes_.find(q.url); answers(h)) return std::string(h.text);
        if (!q.user_agent.empty())
            if (const auto h = agent_regexes_.find(q.user_agent); answers(h)) return std::string(h.text);
        for (const auto& text : q.ipv4) {
            utility::ip::address_v4 a;
            if (!utility::ip::parse_v4(parser_, text, a)) continue;
            if (const auto h = match_v4(a.to_uint()); answers(h)) return std::string(h.text);
        }
        for (const auto& text : q.ipv6) {
            utility::ip::address_v6 a;
            if (text.empty() || !utility::ip::convert_v6(text, a)) continue;
            if (const auto h = match_v6(value_of(a)); answers(h)) return std::string(h.text);
        }
        return {};
    }

private:
    static bool answers(const hit& h) { return h.found && !h.text.empty(); }

    hit match_v4(std::uint32_t a) const {
        if (auto h = exact_v4_.find(a); answers(h)) return h;
        if (auto h = ranges_v4_.find(a); answers(h)) return h;
        return subnets_v4_.find(a);
    }

    hit match_v6(const v6_value& a) const {
        if (auto h = exact_v6_.find(a); answers(h)) return h;
        if (auto h = ranges_v6_.find(a); answers(h)) return h;
        return subnets_v6_.find(a);
    }

    const utility::ip::parser parser_;
    reads reads_;
    app::domain_set domains_;
    pattern_list domain_regexes_;
    pattern_list url_regexes_;
    pattern_list agent_regexes_;
    exact_v4_set exact_v4_;
    exact_v6_set exact_v6_;
    range_v4_set ranges_v4_;
    range_v6_set ranges_v6_;
    subnet_v4_set subnets_v4_;
    subnet_v6_set subnets_v6_;
};

}  // namespace

std::shared_ptr<iengine> factory(const flt::proto::rule& rule) { return std::make_shared<engine>(rule); }

}  // namespace httpb
